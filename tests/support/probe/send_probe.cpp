/*
 * Builds and sends one test packet per Probe. sendProbe picks the socket type from the kind, binds
 * and marks the socket when asked, and parses the destination. It then connects (TCP) or sends an
 * eight-byte echo-shaped payload (UDP and ICMP). probeProtocol gives the protocol number a check
 * can match packets against, and describe renders a probe as text for traces.
 */
#include "tests/support/probe/send_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kvr::testing {

int probeProtocol(const Probe& probe) {
  switch (probe.kind) {
    case ProbeKind::udp: return IPPROTO_UDP;
    case ProbeKind::tcp: return IPPROTO_TCP;
    // ICMPv6 has its own protocol number, so the family picks between the two.
    case ProbeKind::icmp: return probe.family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  }
  return 0;
}

std::string describe(const Probe& probe) {
  // Indexed by the enum's value, so this order must follow ProbeKind's.
  const char* kinds[] = {"udp", "tcp", "icmp"};
  std::string text = std::string(kinds[static_cast<int>(probe.kind)]) + " to " + probe.destination;
  if (probe.kind != ProbeKind::icmp) text += " port " + std::to_string(probe.port);
  if (!probe.device.empty()) text += " bound to " + probe.device;
  if (probe.mark) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", probe.mark);
    text += std::string(" marked ") + mark;
  }
  return text;
}

bool sendProbe(const Probe& probe) {
  const int type = probe.kind == ProbeKind::tcp ? SOCK_STREAM : (probe.kind == ProbeKind::udp ? SOCK_DGRAM : SOCK_RAW);
  // Only the raw ICMP socket names its protocol; 0 lets the kernel pick TCP or UDP for the stream
  // and datagram types.
  const int protocol = probe.kind == ProbeKind::icmp ? probeProtocol(probe) : 0;
  // Non-blocking, so a TCP connect returns at once instead of waiting for the handshake.
  int fd = ::socket(probe.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  bool made = true;
  if (!probe.device.empty())
    made = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, probe.device.c_str(), static_cast<socklen_t>(probe.device.size())) == 0;
  if (made && probe.mark) made = setsockopt(fd, SOL_SOCKET, SO_MARK, &probe.mark, sizeof probe.mark) == 0;
  sockaddr_storage to{};
  socklen_t length = 0;
  const std::uint16_t port = probe.kind == ProbeKind::icmp ? 0 : probe.port;
  // Any family other than AF_INET is treated as IPv6.
  if (probe.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // inet_pton returns 1 only for a well-formed address, so a bad destination makes the probe
    // fail.
    made = made && inet_pton(AF_INET, probe.destination.c_str(), &v4->sin_addr) == 1;
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    made = made && inet_pton(AF_INET6, probe.destination.c_str(), &v6->sin6_addr) == 1;
    length = sizeof *v6;
  }
  if (made) {
    if (probe.kind == ProbeKind::tcp) {
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), length);
    } else {
      // An echo request (ICMP or ICMPv6; the kernel sums the latter), or a
      // datagram with the same eight bytes.
      std::uint8_t echo[8] = {static_cast<std::uint8_t>(probe.family == AF_INET ? 8 : 128), 0, 0, 0, 0x4b, 0x56, 0, 1};
      if (probe.family == AF_INET) {
        std::uint32_t sum = 0;
        // The IPv4 checksum is the ones'-complement sum of the four 16-bit words: 0x0800 + 0x0000
        // + 0x4b56 + 0x0001 = 0x5357, whose complement 0xACA8 fills bytes 2 and 3.
        for (int i = 0; i < 8; i += 2) sum += static_cast<std::uint32_t>((echo[i] << 8) | echo[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        echo[2] = static_cast<std::uint8_t>((~sum >> 8) & 0xff);
        echo[3] = static_cast<std::uint8_t>(~sum & 0xff);
      }
      (void)::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), length);
    }
    // A connection attempt sends its SYN only while the socket lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  // True even when connect or sendto fails, since only the socket setup decides the result.
  return made;
}

}  // namespace kvr::testing
