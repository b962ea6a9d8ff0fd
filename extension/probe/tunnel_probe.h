// The DNS query that proves a tunnel carries traffic both ways: one hand-made
// IPv4/UDP packet from the virtual address to the tunnel's DNS server, and the
// test that recognises the server's answer to exactly that query.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kvr {

// Fills a buffer with random bytes. The default is the system's generator.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
// getrandom(2); never returns short.
void systemRandom(std::span<std::uint8_t> bytes);

struct TunnelProbe {
  std::vector<std::uint8_t> packet;    // the complete IPv4 packet
  std::uint32_t source{};              // virtual address
  std::uint32_t destination{};         // DNS server
  std::uint16_t port{};                // UDP source port, 49152-65535
  std::uint16_t identifier{};          // DNS message identifier
  std::vector<std::uint8_t> question;  // question section: name, type A, class IN

  bool operator==(const TunnelProbe&) const = default;

  // A fresh probe from the virtual address to the DNS server (dotted texts),
  // with random port and identifier; none when a text is not a dotted address.
  static std::optional<TunnelProbe> buildProbe(std::string_view source, std::string_view destination,
                                               const RandomSource& random = systemRandom);
  // True when packet is the DNS server's answer to probe.
  static bool matchesReply(std::span<const std::uint8_t> packet, const TunnelProbe& probe);
  // RFC 1071 checksum; 0xFFFF for empty input, 0 over data that carries a correct one.
  static std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes);

  // The probe with the given values (buildProbe draws port and identifier).
  static TunnelProbe make(std::uint32_t source, std::uint32_t destination, std::uint16_t port,
                          std::uint16_t identifier, std::vector<std::uint8_t> question);
  // The question section for name (type A, class IN); none unless every label
  // has 1 to 63 bytes and the encoded name at most 255 bytes.
  static std::optional<std::vector<std::uint8_t>> encodeQuestion(std::string_view name);
  // The question for the web host, the name every probe asks for.
  static const std::vector<std::uint8_t>& probeQuestion();
};

}  // namespace kvr
