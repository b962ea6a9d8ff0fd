// The machine's side of intercepting local flows for the app proxy.
//
// While an app-proxy session runs, one nftables table of the service's own
// (installed atomically, replaced whole) marks every packet of each new
// locally originated TCP and UDP flow in an output route hook; a policy rule
// sends marked packets to a routing table whose only route delivers every
// destination locally on the loopback device, and a prerouting hook hands
// them to the service's transparent listeners (tproxy; packets of accepted
// TCP connections go to their transparent socket). Left alone: the bypass
// mark of sockets bound to the physical interface, the mark of the service's
// relays into the tunnel, replies, and destinations that are the machine
// itself, broadcast, multicast or IPv6 link-local. A marked packet that no
// listener takes (the service was killed) is dropped, never delivered to a
// local socket by its port.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace kvr::platform::proxy {

struct InterceptOptions {
  // The nftables table (family inet) the service owns.
  std::string table = "kelvora_app_proxy";
  // Packets of intercepted flows.
  std::uint32_t interceptMark = 0x4b57;
  // The service's relays into the tunnel.
  std::uint32_t tunnelRelayMark = 0x4b58;
  // The routing table with the local default route, and its rule's priority
  // (ahead of the tunnel's rules).
  std::uint32_t routingTable = 19280;
  std::uint32_t rulePriority = 19280;
  // A UDP source quiet for this long is checked to be still the socket its
  // flow was admitted for before its next datagram joins the flow.
  std::chrono::milliseconds udpRecheckAfter{1000};
};

// The transparent listeners' ports (IPv4 on 127.0.0.1, IPv6 on ::1).
struct InterceptPorts {
  std::uint16_t tcp4 = 0, udp4 = 0;
  std::optional<std::uint16_t> tcp6, udp6;  // nothing: IPv6 is not intercepted
  bool tcp = true, udp = true;              // which protocols are intercepted
};

// The ruleset for these ports, as nft reads it (one transaction that
// replaces the table whole).
std::string interceptRuleset(const InterceptOptions& options, const InterceptPorts& ports);

// Installs the table, the rules and the local routes; on failure nothing of
// it stays. Where the machine holds no IPv6 (switched off, or not built in),
// only IPv4 is intercepted and *skippedIPv6 (when given) is set.
std::error_code installInterception(const InterceptOptions& options, const InterceptPorts& ports,
                                    bool* skippedIPv6 = nullptr);
// Removes the table, the rules and the routes; what is already gone is fine.
void removeInterception(const InterceptOptions& options = {});
// What a killed service left: the same as removeInterception. The service
// calls it when it starts.
void removeAppProxyLeftovers(const InterceptOptions& options = {});

}  // namespace kvr::platform::proxy
