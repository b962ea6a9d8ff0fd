// The coalescing of TCP/IPv4 segments written to the TUN device into
// super-segments: the cases that may and may not be coalesced, the header of
// a super-segment, and the reads the device hands on. Checksums are checked
// by a plain reference sum.
#include "platform/ne/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/checksum/internet_checksum.h"

using namespace kvr::platform::tunoffload;
using kvr::platform::checksum::fold;
using kvr::platform::checksum::onesSum;

namespace {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40, kCwr = 0x80;
// virtio header values of <linux/virtio_net.h>.
constexpr std::uint8_t kNeedsChecksum = 1, kGsoTCPv4 = 1, kGsoUDP = 3, kGsoTCPv6 = 4;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2); }
void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// The one's complement sum of big-endian 16-bit words, byte by byte.
std::uint32_t referenceSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] << 8 : p[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

bool ipChecksumValid(const std::vector<std::uint8_t>& packet) {
  return referenceSum(packet.data(), (packet[0] & 0x0f) * 4u) == 0xffff;
}

std::uint32_t tcpPseudo(const std::vector<std::uint8_t>& packet, std::size_t tcpLength) {
  return referenceSum(packet.data() + 12, 8, 6 + static_cast<std::uint32_t>(tcpLength));
}

bool tcpChecksumValid(const std::vector<std::uint8_t>& packet) {
  const std::size_t ihl = (packet[0] & 0x0f) * 4u, length = packet.size() - ihl;
  return referenceSum(packet.data() + ihl, length, tcpPseudo(packet, length)) == 0xffff;
}

void setChecksums(std::vector<std::uint8_t>& packet) {
  const std::size_t ihl = (packet[0] & 0x0f) * 4u, length = packet.size() - ihl;
  put16(&packet[10], 0);
  put16(&packet[10], ~referenceSum(packet.data(), ihl) & 0xffff);
  put16(&packet[ihl + 16], 0);
  put16(&packet[ihl + 16], ~referenceSum(packet.data() + ihl, length, tcpPseudo(packet, length)) & 0xffff);
}

// A TCP/IPv4 segment of the flow 10.0.0.1:40000 -> 10.0.0.2:443 with
// timestamps, its payload bytes counting on from its sequence number.
struct Segment {
  std::uint32_t seq = 1000;
  std::size_t payload = 1000;
  std::uint8_t flags = kAck;
  std::uint16_t id = 7;
  std::size_t ipOptions = 0;  // bytes of IP options (NOPs with an end)
  std::uint32_t tsval = 55;

  std::vector<std::uint8_t> packet() const {
    const std::size_t ihl = 20 + ipOptions, doff = 32;
    std::vector<std::uint8_t> p(ihl + doff + payload);
    p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    put16(&p[2], static_cast<unsigned>(p.size()));
    put16(&p[4], id);
    put16(&p[6], 0x4000);  // DF
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP
    std::uint8_t* t = &p[ihl];
    put16(t, 40000);
    put16(t + 2, 443);
    put32(t + 4, seq);
    put32(t + 8, 777);
    t[12] = static_cast<std::uint8_t>(doff / 4 << 4);
    t[13] = flags;
    put16(t + 14, 502);
    const std::uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 9};
    std::memcpy(t + 20, options, 12);
    put32(t + 24, tsval);
    for (std::size_t i = 0; i < payload; ++i) t[doff + i] = static_cast<std::uint8_t>(seq + i);
    setChecksums(p);
    return p;
  }
};

// n segments of mss bytes in a row (the last one `last` bytes, if given).
std::vector<std::vector<std::uint8_t>> run(std::size_t n, std::size_t mss = 1000, std::size_t last = 0) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < n; ++i) {
    Segment s;
    s.seq = static_cast<std::uint32_t>(1000 + i * mss);
    s.id = static_cast<std::uint16_t>(7 + i);
    s.payload = (i + 1 == n && last) ? last : mss;
    packets.push_back(s.packet());
  }
  return packets;
}

std::vector<std::uint8_t> virtio(std::uint8_t flags, std::uint8_t gso, unsigned headerLength, unsigned gsoSize, unsigned start,
                                 unsigned offset) {
  VirtioHeader h;
  h.flags = flags;
  h.gsoType = gso;
  h.headerLength = static_cast<std::uint16_t>(headerLength);
  h.gsoSize = static_cast<std::uint16_t>(gsoSize);
  h.checksumStart = static_cast<std::uint16_t>(start);
  h.checksumOffset = static_cast<std::uint16_t>(offset);
  std::vector<std::uint8_t> bytes(sizeof h);
  std::memcpy(bytes.data(), &h, sizeof h);
  return bytes;
}

// The read the kernel would give for packets coalesced: virtio header, headers, payloads.
std::vector<std::uint8_t> coalesced(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t first, std::size_t count) {
  const auto super = superHeader(packets, first, count);
  std::vector<std::uint8_t> bytes(kVirtioHeaderSize);
  std::memcpy(bytes.data(), &super.virtio, kVirtioHeaderSize);
  bytes.insert(bytes.end(), super.headers.begin(), super.headers.begin() + static_cast<std::ptrdiff_t>(super.headerSize));
  for (std::size_t i = first; i < first + count; ++i)
    bytes.insert(bytes.end(), packets[i].begin() + static_cast<std::ptrdiff_t>(super.headerSize), packets[i].end());
  return bytes;
}

TEST(TunOffload, ChecksumMatchesTheReferenceForEveryLengthAndStart) {
  std::vector<std::uint8_t> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  bytes[5] = bytes[6] = 0xff;
  for (std::size_t start : {0, 1, 2, 3}) {
    for (std::size_t n = 0; n + start <= bytes.size(); ++n) {
      ASSERT_EQ(fold(onesSum({bytes.data() + start, n}, 0x1234)), referenceSum(bytes.data() + start, n, 0x1234))
          << start << " " << n;
    }
  }
}

TEST(TunOffload, ReadsPassOnlyWithNothingOffloaded) {
  const auto packet = Segment{}.packet();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header;
    bool passes;
  };
  const Case cases[] = {
      {"plain", virtio(0, 0, 0, 0, 0, 0), true},
      {"segmentation", virtio(kNeedsChecksum, kGsoTCPv4, 72, 1000, 20, 16), false},
      {"IPv6 segmentation", virtio(0, kGsoTCPv6, 72, 1000, 20, 16), false},
      {"UDP fragmentation", virtio(0, kGsoUDP, 72, 1000, 20, 16), false},
      {"partial checksum", virtio(kNeedsChecksum, 0, 0, 0, 20, 16), false},
  };
  for (const auto& c : cases) {
    auto read = c.header;
    read.insert(read.end(), packet.begin(), packet.end());
    const auto plain = plainPacket(read);
    ASSERT_EQ(plain.has_value(), c.passes) << c.name;
    if (plain) {
      EXPECT_TRUE(std::equal(plain->begin(), plain->end(), packet.begin(), packet.end())) << c.name;
    }
  }
  EXPECT_FALSE(plainPacket(virtio(0, 0, 0, 0, 0, 0)));  // a header alone
}

TEST(TunOffload, OnlyPlainSegmentsOfOneFlowInARowAreCoalesced) {
  using Packets = std::vector<std::vector<std::uint8_t>>;
  struct Case {
    const char* name;
    std::function<void(Packets&)> change;  // on a run of three full segments
    std::size_t expected;
  };
  auto segment = [](std::size_t i, auto edit) {
    Segment s;
    s.seq = static_cast<std::uint32_t>(1000 + i * 1000);
    s.id = static_cast<std::uint16_t>(7 + i);
    edit(s);
    return s.packet();
  };
  auto redo = [](std::vector<std::uint8_t>& p, auto edit) {
    edit(p);
    setChecksums(p);
  };
  const Case cases[] = {
      {"plain run", [](Packets&) {}, 3},
      {"last one short", [&](Packets& p) { p[2] = segment(2, [](Segment& s) { s.payload = 10; }); }, 3},
      {"short one in the middle ends the run", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.payload = 10; }); }, 2},
      {"longer one after the first", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.payload = 1001; }); }, 1},
      {"PSH on the last", [&](Packets& p) { p[2] = segment(2, [](Segment& s) { s.flags |= kPsh; }); }, 3},
      {"PSH in the middle ends the run", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.flags |= kPsh; }); }, 2},
      {"PSH on the first", [&](Packets& p) { p[0] = segment(0, [](Segment& s) { s.flags |= kPsh; }); }, 1},
      {"FIN", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.flags |= kFin; }); }, 1},
      {"FIN first", [&](Packets& p) { p[0] = segment(0, [](Segment& s) { s.flags |= kFin; }); }, 1},
      {"SYN", [&](Packets& p) { p[0] = segment(0, [](Segment& s) { s.flags |= kSyn; }); }, 1},
      {"RST", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.flags = kRst | kAck; }); }, 1},
      {"URG", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.flags |= kUrg; }); }, 1},
      {"ECE", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.flags |= kEce; }); }, 1},
      {"CWR", [&](Packets& p) { p[0] = segment(0, [](Segment& s) { s.flags |= kCwr; }); }, 1},
      {"no ACK", [&](Packets& p) { p[0] = segment(0, [](Segment& s) { s.flags = 0; }); }, 1},
      {"other TCP options", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.tsval = 56; }); }, 1},
      {"IP options", [&](Packets& p) { p[0] = segment(0, [](Segment& s) { s.ipOptions = 4; }); }, 1},
      {"gap in the sequence", [&](Packets& p) { p[1] = segment(1, [](Segment& s) { s.seq += 1; }); }, 1},
      {"retransmission", [&](Packets& p) { p[1] = segment(0, [](Segment&) {}); }, 1},
      {"no payload", [&](Packets& p) { p[0] = segment(0, [](Segment& s) { s.payload = 0; }); }, 1},
      {"other port", [&](Packets& p) { redo(p[1], [](auto& b) { put16(&b[22], 444); }); }, 1},
      {"other address", [&](Packets& p) { redo(p[1], [](auto& b) { b[19] = 3; }); }, 1},
      {"other ACK", [&](Packets& p) { redo(p[1], [](auto& b) { put32(&b[28], 778); }); }, 1},
      {"other window", [&](Packets& p) { redo(p[1], [](auto& b) { put16(&b[34], 503); }); }, 1},
      {"other urgent pointer", [&](Packets& p) { redo(p[1], [](auto& b) { put16(&b[38], 1); }); }, 1},
      {"ECN congestion mark", [&](Packets& p) { redo(p[1], [](auto& b) { b[1] = 3; }); }, 1},
      {"other TTL", [&](Packets& p) { redo(p[1], [](auto& b) { b[8] = 63; }); }, 1},
      {"DF differs", [&](Packets& p) { redo(p[1], [](auto& b) { b[6] = 0; }); }, 1},
      {"more fragments", [&](Packets& p) { redo(p[0], [](auto& b) { b[6] |= 0x20; }); }, 1},
      {"fragment offset", [&](Packets& p) { redo(p[1], [](auto& b) { b[7] = 1; }); }, 1},
      {"other IP ID is fine", [&](Packets& p) { redo(p[1], [](auto& b) { put16(&b[4], 999); }); }, 3},
      {"wrong TCP checksum", [](Packets& p) { p[1][40] ^= 1; }, 1},
      {"wrong TCP checksum first", [](Packets& p) { p[0][40] ^= 1; }, 1},
      {"wrong IP checksum", [](Packets& p) { p[1][10] ^= 1; }, 1},
      {"IP length not the packet's", [](Packets& p) { p[1].push_back(0); }, 1},
      {"IPv6", [](Packets& p) { p[0][0] = 0x60; }, 1},
  };
  for (const auto& c : cases) {
    auto packets = run(3);
    c.change(packets);
    EXPECT_EQ(coalescibleRun(packets, 0), c.expected) << c.name;
  }
  // A run starts at any packet and ends at the batch's end.
  auto packets = run(3);
  packets.insert(packets.begin(), segment(9, [](Segment& s) { s.flags |= kPsh; }));
  EXPECT_EQ(coalescibleRun(packets, 0), 1u);
  EXPECT_EQ(coalescibleRun(packets, 1), 3u);
  EXPECT_EQ(coalescibleRun(packets, 3), 1u);
  // Bounded by the number of segments and by the 64 KiB of an IPv4 packet.
  EXPECT_EQ(coalescibleRun(run(70, 100), 0), kMaxCoalesced);
  const auto large = run(60, 1400);
  const std::size_t fit = coalescibleRun(large, 0);
  EXPECT_EQ(fit, (65535 - 52) / 1400);
  EXPECT_EQ(coalescibleRun(large, fit), 60 - fit);
}

TEST(TunOffload, ASuperSegmentCarriesTheRunBehindOneHeader) {
  for (std::size_t last : {0, 1, 999}) {
    SCOPED_TRACE(last);
    auto packets = run(5, 1000, last);
    // PSH on the last one travels with the super-segment.
    packets[4][33] |= kPsh;
    setChecksums(packets[4]);
    ASSERT_EQ(coalescibleRun(packets, 0), 5u);
    auto read = coalesced(packets, 0, 5);
    VirtioHeader header;
    std::memcpy(&header, read.data(), sizeof header);
    EXPECT_EQ(header.flags, kNeedsChecksum);
    EXPECT_EQ(header.gsoType, kGsoTCPv4);
    EXPECT_EQ(header.gsoSize, 1000);
    EXPECT_EQ(header.headerLength, 52);
    EXPECT_EQ(header.checksumStart, 20);
    EXPECT_EQ(header.checksumOffset, 16);
    std::vector<std::uint8_t> super(read.begin() + kVirtioHeaderSize, read.end());
    EXPECT_EQ(get16(&super[2]), super.size());
    EXPECT_EQ(get16(&super[4]), 7);  // the first segment's ID
    EXPECT_TRUE(ipChecksumValid(super));
    EXPECT_EQ(get32(&super[24]), 1000u);
    EXPECT_EQ(super[33], kAck | kPsh);
    EXPECT_EQ(0, std::memcmp(super.data() + 12, packets[0].data() + 12, 8));   // addresses
    EXPECT_EQ(0, std::memcmp(super.data() + 20, packets[0].data() + 20, 4));   // ports
    EXPECT_EQ(0, std::memcmp(super.data() + 28, packets[0].data() + 28, 5));   // ACK, data offset
    EXPECT_EQ(0, std::memcmp(super.data() + 34, packets[0].data() + 34, 2));   // window
    EXPECT_EQ(0, std::memcmp(super.data() + 38, packets[0].data() + 38, 14));  // urgent pointer, options
    // The payloads in their order.
    std::vector<std::uint8_t> payloads;
    for (const auto& p : packets) payloads.insert(payloads.end(), p.begin() + 52, p.end());
    EXPECT_TRUE(std::equal(super.begin() + 52, super.end(), payloads.begin(), payloads.end()));
    // The partial checksum (the pseudo-header's sum), completed over the
    // segment as the kernel does, is the valid one.
    const std::uint32_t sum = referenceSum(&super[20], super.size() - 20);
    put16(&super[36], ~sum & 0xffff);
    EXPECT_TRUE(tcpChecksumValid(super));
  }
}

}  // namespace
