/*
 * Builds a DNS query for KVR_WEB_HOST wrapped in UDP and IPv4 with both checksums set, and tells
 * whether a received IPv4 packet answers it. make lays out a 20-byte IPv4 header, an 8-byte UDP
 * header, a 12-byte DNS header and the encoded question. It fills the UDP checksum first, then the
 * IPv4 header checksum. buildProbe parses the dotted addresses, takes the port and identifier from
 * four random bytes, and uses the question cached by probeQuestion. matchesReply checks each field
 * against the stored probe with addresses and ports swapped, and verifies checksums last.
 */
#include "extension/probe/tunnel_probe.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <kelvora/build_settings.h>

#include "extension/policy/route_policy.h"
#include "platform/checksum/internet_checksum.h"

namespace kvr {
namespace {

namespace checksum = platform::checksum;

constexpr std::uint8_t kUDP = 17;
constexpr std::uint16_t kDNSPort = 53;

// Encoded length of a DNS name, or 0 when a label is empty or too long or the
// whole exceeds 255 bytes.
constexpr std::size_t encodedNameLength(std::string_view name) {
  // Each label adds its length byte plus its bytes. For example, "a.bc" gives 1 + (1+1) + (2+1) =
  // 6.
  std::size_t total = 1;  // the closing zero byte
  std::size_t label = 0;
  // Running to i == size closes the last label. An empty name, a leading or trailing dot, or two
  // dots in a row leave an empty label and yield 0.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label < 1 || label > 63) return 0;
      total += label + 1;
      label = 0;
    } else {
      ++label;
    }
  }
  return total <= 255 ? total : 0;
}

// Since encodeQuestion fails only when this length is 0, the dereference in probeQuestion always
// has a value.
static_assert(encodedNameLength(KVR_WEB_HOST) != 0,
              "KVR_WEB_HOST must encode as DNS labels (1-63 bytes each, 255 in all)");

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  append16(out, static_cast<std::uint16_t>(v >> 16));
  append16(out, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{get16(p, at)} << 16) | get16(p, at + 2);
}

// The complemented, folded sum: the checksum field's value.
std::uint16_t complement(std::uint32_t sum) { return static_cast<std::uint16_t>(~checksum::fold(sum)); }

// Checksum of the UDP pseudo-header (src, dst, 0, 17, length) and the segment.
std::uint16_t udpChecksum(std::uint32_t src, std::uint32_t dst, std::span<const std::uint8_t> segment) {
  // The pseudo-header enters the sum as 16-bit words: both halves of each address, the protocol
  // and the UDP length.
  const std::uint32_t pseudo = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + kUDP +
                               static_cast<std::uint32_t>(segment.size());
  return complement(checksum::onesSum(segment, pseudo));
}

}  // namespace

void systemRandom(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes at done. An interrupted call
    // is retried.
    ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no system randomness: nothing sound to fall back to
    done += static_cast<std::size_t>(n);
  }
}

std::uint16_t TunnelProbe::internetChecksum(std::span<const std::uint8_t> bytes) { return complement(checksum::onesSum(bytes)); }

std::optional<std::vector<std::uint8_t>> TunnelProbe::encodeQuestion(std::string_view name) {
  if (encodedNameLength(name) == 0) return std::nullopt;
  std::vector<std::uint8_t> q;
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.push_back(0);
  append16(q, 1);  // type A
  append16(q, 1);  // class IN
  return q;
}

const std::vector<std::uint8_t>& TunnelProbe::probeQuestion() {
  // Built once, on the first call.
  static const std::vector<std::uint8_t> question = *encodeQuestion(KVR_WEB_HOST);
  return question;
}

TunnelProbe TunnelProbe::make(std::uint32_t source, std::uint32_t destination, std::uint16_t port,
                              std::uint16_t identifier, std::vector<std::uint8_t> question) {
  // UDP header, DNS header and question. For example, a 6-byte question gives 26, so the packet is
  // 46 bytes.
  const std::size_t udpLength = 8 + 12 + question.size();
  std::vector<std::uint8_t> p;
  p.reserve(20 + udpLength);
  // IPv4 header, checksum filled in below.
  p.insert(p.end(), {0x45, 0});
  append16(p, static_cast<std::uint16_t>(20 + udpLength));
  // Identification 0, flags 0x40 (don't fragment) with offset 0, TTL 64, protocol, and a zero
  // checksum placeholder.
  p.insert(p.end(), {0, 0, 0x40, 0, 64, kUDP, 0, 0});
  append32(p, source);
  append32(p, destination);
  // UDP header.
  append16(p, port);
  append16(p, kDNSPort);
  append16(p, static_cast<std::uint16_t>(udpLength));
  append16(p, 0);
  // DNS message: standard query, recursion desired, one question.
  append16(p, identifier);
  // Flags 0x0100 set recursion desired. The question count is 1 and the other three counts are 0.
  p.insert(p.end(), {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  p.insert(p.end(), question.begin(), question.end());

  std::uint16_t udpSum = udpChecksum(source, destination, std::span(p).subspan(20));
  // Offset 26 is the UDP checksum field, still 0 while summed. A computed 0 is sent as 0xFFFF,
  // because 0 in this field means no checksum.
  put16(p, 26, udpSum == 0 ? 0xFFFF : udpSum);
  // Offset 10 is the header checksum, summed while still 0 and after every other header field is
  // in place.
  put16(p, 10, internetChecksum(std::span(p).first(20)));

  return TunnelProbe{std::move(p), source, destination, port, identifier, std::move(question)};
}

std::optional<TunnelProbe> TunnelProbe::buildProbe(std::string_view source, std::string_view destination,
                                                   const RandomSource& random) {
  auto src = RoutePolicy::parseIPv4(source);
  auto dst = RoutePolicy::parseIPv4(destination);
  if (!src || !dst) return std::nullopt;
  std::uint8_t r[4];
  random(r);
  // Fourteen random bits over 49152 give 49152 to 65535. For example, 0xFF 0xFF gives 49152 +
  // 16383 = 65535.
  auto port = static_cast<std::uint16_t>(49152 + (((r[0] << 8) | r[1]) & 0x3FFF));
  auto identifier = static_cast<std::uint16_t>((r[2] << 8) | r[3]);
  return make(*src, *dst, port, identifier, probeQuestion());
}

bool TunnelProbe::matchesReply(std::span<const std::uint8_t> p, const TunnelProbe& probe) {
  const std::size_t n = p.size();
  // Cheap header tests first.
  if (n < 40) return false;
  if ((p[0] >> 4) != 4) return false;
  // The header length counts 32-bit words, so options are allowed and skipped.
  const std::size_t h = std::size_t{p[0] & 0x0Fu} * 4;
  if (h < 20 || n < h + 20) return false;
  // The total length must match the received size exactly.
  if (get16(p, 2) != n) return false;
  if ((get16(p, 6) & 0x3FFF) != 0) return false;  // more-fragments flag or an offset
  if (p[9] != kUDP) return false;
  // A reply travels from the probe's destination back to its source.
  if (get32(p, 12) != probe.destination || get32(p, 16) != probe.source) return false;
  if (get16(p, h) != kDNSPort || get16(p, h + 2) != probe.port) return false;
  // The UDP length must cover the rest of the packet.
  if (get16(p, h + 4) != n - h) return false;
  const std::size_t dns = h + 8;
  if (n - dns < 12 + probe.question.size()) return false;
  if (get16(p, dns) != probe.identifier) return false;
  const std::uint8_t flags1 = p[dns + 2], flags2 = p[dns + 3];
  // The reply must have QR set, opcode 0 and TC clear.
  if ((flags1 & 0x80) == 0 || (flags1 & 0x78) != 0 || (flags1 & 0x02) != 0) return false;  // QR, opcode, TC
  const std::uint8_t rcode = flags2 & 0x0F;
  // Only no error (0) and name error (3) count as answers.
  if (rcode != 0 && rcode != 3) return false;
  if (get16(p, dns + 4) != 1) return false;
  // The question must come back byte for byte right after the DNS header.
  if (!std::equal(probe.question.begin(), probe.question.end(), p.begin() + dns + 12)) return false;
  // Checksums last.
  if (internetChecksum(p.first(h)) != 0) return false;
  // A zero UDP checksum means the sender computed none. Otherwise the segment with its
  // pseudo-header must sum to 0.
  if (get16(p, h + 6) != 0 && udpChecksum(probe.destination, probe.source, p.subspan(h)) != 0) return false;
  return true;
}

}  // namespace kvr
