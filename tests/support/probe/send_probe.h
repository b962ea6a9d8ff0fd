// Single packets of the kinds a leak check sends: a UDP datagram, a TCP
// connection attempt, an ICMP echo request, each from a socket that may be
// bound to a device (SO_BINDTODEVICE) and carry a mark (SO_MARK).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kvr::testing {

enum class ProbeKind { udp, tcp, icmp };

struct Probe {
  Probe(ProbeKind kind, int family, std::string destination, std::uint16_t port = 53, std::string device = {},
        std::uint32_t mark = 0)
      : kind(kind), family(family), destination(std::move(destination)), port(port), device(std::move(device)), mark(mark) {}
  ProbeKind kind;
  int family;               // AF_INET or AF_INET6
  std::string destination;  // an address
  std::uint16_t port;       // UDP and TCP
  std::string device;       // bound to it when not empty
  std::uint32_t mark;       // carried when not 0
};

// Sends the probe from this thread's network namespace; false when the
// socket could not be made as asked (a send the system refuses is fine).
bool sendProbe(const Probe& probe);
// The IP protocol number of the probe's packets.
int probeProtocol(const Probe& probe);
// "udp to 192.0.2.7:53 bound to veth0 marked 0x4b56", for traces.
std::string describe(const Probe& probe);

}  // namespace kvr::testing
