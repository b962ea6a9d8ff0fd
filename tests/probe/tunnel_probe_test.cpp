/*
 * Tests TunnelProbe, which builds an IPv4/UDP DNS query for a fixed name and recognises the
 * resolver's answer to it. The checksum and name-encoding helpers are checked against tables. make
 * assembles a byte-exact packet from addresses, port, identifier and encoded question, and
 * buildProbe parses dotted addresses and draws the port and identifier from a RandomSource to
 * produce the same result. Reply forges an answer field by field from a probe, with its ends
 * swapped, so that each matchesReply row changes one thing and expects acceptance or refusal.
 */
#include "extension/probe/tunnel_probe.h"

#include <gtest/gtest.h>
#include <kelvora/build_settings.h>

#include <functional>
#include <set>
#include <string>

namespace kvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Cycles through bytes to fill each request, so a test fixes exactly what the probe draws; bytes
// must not be empty, as the index is taken modulo its size.
RandomSource fixed(Bytes bytes) {
  return [bytes](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
  };
}

// Dereferences the optional, so only names that encodeQuestion accepts may be passed.
Bytes question(std::string_view name) { return *TunnelProbe::encodeQuestion(name); }

// The expected values are the ones' complement of the folded 16-bit big-endian sum. No bytes sum
// to 0, giving 0xFFFF, and a trailing odd byte counts as the high byte of a word padded with zero.
TEST(InternetChecksum, Table) {
  struct Case { std::string name; Bytes bytes; std::uint16_t want; };
  const std::vector<Case> cases = {
      {"empty", {}, 0xFFFF},
      {"one zero byte", {0x00}, 0xFFFF},
      {"odd byte is the high byte", {0x01}, 0xFEFF},
      {"all ones", {0xFF, 0xFF}, 0x0000},
      {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
      // 2^19 words of 0xFFFF overflow a 32-bit sum; folded they give 0xFFFF.
      {"1 MiB of 0xFF", Bytes(1 << 20, 0xFF), 0x0000},
      // 2^19 * 0x8080 is 8 * 0x8080 = 0x40400 modulo 0xFFFF, which folds to 0x0404.
      {"1 MiB of 0x80", Bytes(1 << 20, 0x80), 0xFBFB},
  };
  for (const auto& c : cases) EXPECT_EQ(TunnelProbe::internetChecksum(c.bytes), c.want) << c.name;
}

// Names encode as length-prefixed labels, a zero byte, then type 1 and class 1 (the four trailing
// bytes). Empty labels, labels over 63 bytes and names over 255 encoded bytes are refused: three
// 63-byte labels plus one of 61 give 3*64 + 62 + 1 = 255, while one of 62 gives 256.
TEST(EncodeQuestion, Table) {
  const std::string l63(63, 'a'), l64(64, 'a'), l61(61, 'b'), l62(62, 'b');
  struct Case { std::string name; std::optional<Bytes> want; };
  const std::vector<Case> cases = {
      {"a.b", Bytes{1, 'a', 1, 'b', 0, 0, 1, 0, 1}},
      {"example", Bytes{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1}},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a..b", std::nullopt},
      {"a.", std::nullopt},
      {".a", std::nullopt},
      {l64 + ".com", std::nullopt},
      {l63 + "." + l63 + "." + l63 + "." + l62, std::nullopt},  // 256 bytes encoded
  };
  for (const auto& c : cases) EXPECT_EQ(TunnelProbe::encodeQuestion(c.name), c.want) << c.name;
  auto longest = TunnelProbe::encodeQuestion(l63 + "." + l63 + "." + l63 + "." + l61);  // 255 bytes
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 255u + 4);
  // The probe always asks for the build's web host.
  EXPECT_EQ(TunnelProbe::probeQuestion(), question(KVR_WEB_HOST));
}

// Traced: total length 0x31 = 49 = 20 IPv4 + 8 UDP + 12 DNS header + 9 question bytes; 0x4000 sets
// don't-fragment, TTL is 64 and protocol 17; UDP runs from 0xC001 to port 53 with length 29; the
// DNS header holds identifier 0x1234, flags 0x0100 (recursion desired) and one question.
TEST(BuildProbe, PacketIsByteExact) {
  auto probe = TunnelProbe::make(0x0A000002, 0x0A000001, 0xC001, 0x1234, question("a.b"));
  const Bytes want = {0x45, 0x00, 0x00, 0x31, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x26, 0xba, 0x0a, 0x00, 0x00,
                      0x02, 0x0a, 0x00, 0x00, 0x01, 0xc0, 0x01, 0x00, 0x35, 0x00, 0x1d, 0x13, 0x83, 0x12, 0x34,
                      0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x61, 0x01, 0x62, 0x00,
                      0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(probe.packet, want);
  EXPECT_EQ(probe.question, question("a.b"));
}

// The cases show the port is 49152 + (first two drawn bytes & 0x3FFF), so 0x8005 gives 49152 + 5 =
// 49157, and the identifier is the next two bytes unchanged.
TEST(BuildProbe, DrawsPortAndIdentifierFromTheSource) {
  struct Case { Bytes random; std::uint16_t port; std::uint16_t identifier; };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 49152, 0x0000},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 65535, 0xFFFF},
      {{0x40, 0x00, 0xAB, 0xCD}, 49152, 0xABCD},  // only the low 14 bits count
      {{0x3F, 0xFF, 0x00, 0x01}, 65535, 0x0001},
      {{0x80, 0x05, 0x12, 0x34}, 49157, 0x1234},
  };
  for (const auto& c : cases) {
    auto probe = TunnelProbe::buildProbe("10.8.0.2", "10.8.0.1", fixed(c.random));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->port, c.port);
    EXPECT_EQ(probe->identifier, c.identifier);
    EXPECT_EQ(*probe, TunnelProbe::make(0x0A080002, 0x0A080001, c.port, c.identifier, TunnelProbe::probeQuestion()));
  }
}

// Refuses a three-part address, a leading zero, the empty string and IPv6 text.
TEST(BuildProbe, RefusesAddressesThatAreNotDotted) {
  for (auto [src, dst] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.1", "10.0.0"}, {"010.0.0.1", "10.0.0.2"}, {"", "10.0.0.2"}, {"::1", "10.0.0.2"}}) {
    EXPECT_FALSE(TunnelProbe::buildProbe(src, dst, fixed({1}))) << src << " " << dst;
  }
}

TEST(BuildProbe, BuiltPacketCarriesValidChecksumsAndLengths) {
  auto probe = *TunnelProbe::buildProbe("100.64.0.7", "198.18.0.53");
  const auto& p = probe.packet;
  const std::size_t q = probe.question.size();
  // 40 fixed bytes: 20 of IPv4 header, 8 of UDP and 12 of DNS header, before the question.
  ASSERT_EQ(p.size(), 40 + q);
  EXPECT_EQ((p[2] << 8) | p[3], static_cast<int>(40 + q));
  EXPECT_EQ((p[24] << 8) | p[25], static_cast<int>(20 + q));
  // Summing a header together with its own checksum field gives 0 once complemented, so a zero
  // result proves the stored checksum right.
  EXPECT_EQ(TunnelProbe::internetChecksum(std::span(p).first(20)), 0);
  // The UDP checksum covers a pseudo-header of source, destination, a zero byte, protocol 17 and
  // the UDP length, followed by the UDP header and payload.
  Bytes pseudo = {p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], 0, 17, p[24], p[25]};
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  EXPECT_EQ(TunnelProbe::internetChecksum(pseudo), 0);
  // A zero field would mean no UDP checksum was sent.
  EXPECT_NE((p[26] << 8) | p[27], 0);
}

TEST(BuildProbe, SystemRandomPortsStayInRangeAndVary) {
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
  for (int i = 0; i < 64; ++i) {
    auto probe = *TunnelProbe::buildProbe("10.0.0.2", "10.0.0.1");
    EXPECT_GE(probe.port, 49152);
    seen.insert({probe.port, probe.identifier});
  }
  EXPECT_GT(seen.size(), 60u);  // 64 draws of 30 bits: a repeat is very unlikely
}

// One DNS answer to the probe, built field by field so that each row can
// change one thing; checksums are recomputed unless a row breaks them.
struct Reply {
  Bytes ipOptions;
  // Don't-fragment set, offset zero.
  std::uint16_t fragment = 0x4000;
  std::uint8_t protocol = 17;
  std::uint32_t source = 0, destination = 0;
  std::uint16_t sourcePort = 53, destinationPort = 0;
  std::uint16_t identifier = 0;
  // 0x81 is a response with recursion desired; 0x80 is recursion available with rcode 0.
  std::uint8_t flags1 = 0x81, flags2 = 0x80;
  std::uint16_t questions = 1;
  Bytes question;
  // One A record whose name is the pointer 0xC00C to the question at offset 12, with TTL 60 and a
  // four-byte address.
  Bytes answer = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 10};
  // zero leaves the UDP checksum field at 0; wrong flips one bit of a correct one.
  enum { correct, zero, wrong } udpChecksum = correct;
  bool breakHeaderChecksum = false;
  std::function<void(Bytes&)> after;  // last-moment change of the bytes

  // Swaps the probe's ends, so by default the reply comes from the probe's destination on port 53
  // to its source address and port.
  explicit Reply(const TunnelProbe& probe)
      : source(probe.destination), destination(probe.source), destinationPort(probe.port),
        identifier(probe.identifier), question(probe.question) {}

  // Serialises DNS first, since the IPv4 and UDP lengths depend on its size; both checksum fields
  // are written as 0 and filled in last.
  Bytes bytes() const {
    auto put16 = [](Bytes& b, std::uint16_t v) { b.push_back(v >> 8); b.push_back(v & 0xFF); };
    auto put32 = [&](Bytes& b, std::uint32_t v) { put16(b, v >> 16); put16(b, v & 0xFFFF); };
    Bytes dns;
    put16(dns, identifier);
    dns.push_back(flags1);
    dns.push_back(flags2);
    put16(dns, questions);
    // The answer count stays 1 even when a row clears answer.
    put16(dns, 1);
    put16(dns, 0);
    put16(dns, 0);
    dns.insert(dns.end(), question.begin(), question.end());
    dns.insert(dns.end(), answer.begin(), answer.end());
    // ipOptions must be a multiple of 4 bytes, since the header length counts 32-bit words: 8
    // option bytes give h = 28, nibble 7.
    const std::size_t h = 20 + ipOptions.size();
    Bytes p;
    p.push_back(0x40 | static_cast<std::uint8_t>(h / 4));
    p.push_back(0);
    put16(p, static_cast<std::uint16_t>(h + 8 + dns.size()));
    put16(p, 0x1111);
    put16(p, fragment);
    p.push_back(57);
    p.push_back(protocol);
    put16(p, 0);
    put32(p, source);
    put32(p, destination);
    p.insert(p.end(), ipOptions.begin(), ipOptions.end());
    put16(p, sourcePort);
    put16(p, destinationPort);
    put16(p, static_cast<std::uint16_t>(8 + dns.size()));
    put16(p, 0);
    p.insert(p.end(), dns.begin(), dns.end());
    if (udpChecksum != zero) {
      Bytes pseudo;
      put32(pseudo, source);
      put32(pseudo, destination);
      pseudo.push_back(0);
      pseudo.push_back(17);
      put16(pseudo, static_cast<std::uint16_t>(8 + dns.size()));
      pseudo.insert(pseudo.end(), p.begin() + h, p.end());
      std::uint16_t c = TunnelProbe::internetChecksum(pseudo);
      // A computed 0 is sent as 0xFFFF, because 0 in the field means no checksum.
      if (c == 0) c = 0xFFFF;
      if (udpChecksum == wrong) c ^= 0x0100;
      p[h + 6] = c >> 8;
      p[h + 7] = c & 0xFF;
    }
    // Covers only the h header bytes, with the header checksum field still 0.
    std::uint16_t hc = TunnelProbe::internetChecksum(std::span(p).first(h));
    if (breakHeaderChecksum) hc ^= 0x0001;
    p[10] = hc >> 8;
    p[11] = hc & 0xFF;
    // Runs after both checksums, so its edits are left unrepaired.
    if (after) after(p);
    return p;
  }
};

// Rcodes 0 and 3 are accepted; the rcode is the low four bits of the second flag byte, so 0xF3
// still reads as 3. In the first flag byte 0x02 is truncation and 0x78 the opcode, so 0x91 is
// opcode 2, while 0x04 (authoritative) and a cleared 0x01 are ignored.
TEST(MatchesReply, Table) {
  const auto probe = TunnelProbe::make(0x0A000002, 0x0A000001, 50000, 0xBEEF, question("www.example.com"));
  struct Case { std::string name; std::function<void(Reply&)> change; bool want; };
  const std::vector<Case> cases = {
      {"plain answer", [](Reply&) {}, true},
      {"no such name (rcode 3)", [](Reply& r) { r.flags2 = 0x83; }, true},
      {"server failure (rcode 2)", [](Reply& r) { r.flags2 = 0x82; }, false},
      {"refused (rcode 5)", [](Reply& r) { r.flags2 = 0x85; }, false},
      {"rcode 3 with other low bits ignored", [](Reply& r) { r.flags2 = 0xF3; }, true},
      {"truncated flag", [](Reply& r) { r.flags1 = 0x83; }, false},
      {"authoritative, no recursion desired", [](Reply& r) { r.flags1 = 0x84; }, true},
      {"not a response", [](Reply& r) { r.flags1 = 0x01; }, false},
      {"opcode 2", [](Reply& r) { r.flags1 = 0x91; }, false},
      {"other DNS server", [](Reply& r) { r.source = 0x0A000003; }, false},
      {"to another address", [](Reply& r) { r.destination = 0x0A000004; }, false},
      {"from port 5353", [](Reply& r) { r.sourcePort = 5353; }, false},
      {"to another port", [](Reply& r) { r.destinationPort = 50001; }, false},
      {"another identifier", [](Reply& r) { r.identifier = 0xBEEE; }, false},
      {"another name", [](Reply& r) { r.question = question("www.example.org"); }, false},
      {"type AAAA", [](Reply& r) { r.question[r.question.size() - 3] = 28; }, false},
      {"class CH", [](Reply& r) { r.question.back() = 3; }, false},
      {"two questions", [](Reply& r) { r.questions = 2; }, false},
      {"UDP checksum 0", [](Reply& r) { r.udpChecksum = Reply::zero; }, true},
      {"wrong UDP checksum", [](Reply& r) { r.udpChecksum = Reply::wrong; }, false},
      {"wrong header checksum", [](Reply& r) { r.breakHeaderChecksum = true; }, false},
      {"with IPv4 options", [](Reply& r) { r.ipOptions = {1, 1, 1, 0, 0x94, 4, 0, 0}; }, true},
      {"options and a wrong UDP checksum", [](Reply& r) { r.ipOptions = {1, 1, 1, 0}; r.udpChecksum = Reply::wrong; }, false},
      {"no don't-fragment flag", [](Reply& r) { r.fragment = 0; }, true},
      {"reserved flag ignored", [](Reply& r) { r.fragment = 0x8000; }, true},
      {"more fragments", [](Reply& r) { r.fragment = 0x2000; }, false},
      {"fragment offset", [](Reply& r) { r.fragment = 0x0001; }, false},
      {"TCP", [](Reply& r) { r.protocol = 6; }, false},
      {"no answer records (question only)", [](Reply& r) { r.answer.clear(); }, true},
      {"question cut short", [](Reply& r) { r.answer.clear(); r.question.pop_back(); }, false},
      {"IPv6 version nibble", [](Reply& r) { r.after = [](Bytes& p) { p[0] = 0x65; }; }, false},
      {"header length 16", [](Reply& r) { r.after = [](Bytes& p) { p[0] = 0x44; }; }, false},
      {"header length beyond the packet", [](Reply& r) { r.after = [](Bytes& p) { p[0] = 0x4F; p.resize(59); p[2] = 0; p[3] = 59; }; }, false},
      {"total length too long", [](Reply& r) { r.after = [](Bytes& p) { p.pop_back(); }; }, false},
      {"extra byte after the packet", [](Reply& r) { r.after = [](Bytes& p) { p.push_back(0); }; }, false},
      {"UDP length wrong", [](Reply& r) { r.after = [](Bytes& p) { p[25] ^= 1; }; }, false},
      {"39 bytes", [](Reply& r) { r.after = [](Bytes& p) { p.resize(39); p[2] = 0; p[3] = 39; }; }, false},
  };
  // Each row starts from a fresh reply to the same probe.
  for (const auto& c : cases) {
    Reply reply(probe);
    c.change(reply);
    EXPECT_EQ(TunnelProbe::matchesReply(reply.bytes(), probe), c.want) << c.name;
  }
}

// The query has its ends reversed and its response flag clear; an empty buffer is refused as well.
TEST(MatchesReply, OwnQueryIsNotItsAnswer) {
  auto probe = *TunnelProbe::buildProbe("10.0.0.2", "10.0.0.1");
  EXPECT_FALSE(TunnelProbe::matchesReply(probe.packet, probe));
  EXPECT_FALSE(TunnelProbe::matchesReply({}, probe));
}

}  // namespace
}  // namespace kvr
