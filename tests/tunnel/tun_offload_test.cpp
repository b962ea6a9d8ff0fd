// The TUN device's virtio header both ways: reads split into packets as the
// kernel's own segmentation would have sent them (compared with segments
// built one by one), refused where malformed; checksums left to us
// completed; and the coalescing of TCP/IPv4 segments written to the device
// into super-segments. Checksums are checked by a plain reference sum.
#include "platform/ne/tun_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/checksum/internet_checksum.h"

using namespace kvr::platform::tunoffload;
using kvr::platform::checksum::fold;
using kvr::platform::checksum::onesSum;

namespace {

// Builds IPv4 and IPv6 TCP and UDP packets byte by byte, checksummed by a plain byte-wise
// reference sum, and wraps them in virtio headers to drive the offload code. splitRead takes one
// read (a virtio header, then a packet) and appends the packets it yields to a vector or a
// pool-backed batch. It returns their count, or nothing with the output left as it was.
// coalescibleRun says how many packets from a given index may go out as one super-packet, and
// superHeader, reached through coalesced, gives that packet's headers. The last test feeds such a
// write back through splitRead and expects the original packets. The constants here are the TCP
// flag bits.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40, kCwr = 0x80;
// virtio header values of <linux/virtio_net.h>.
constexpr std::uint8_t kNeedsChecksum = 1, kGsoTCPv4 = 1, kGsoUDP = 3, kGsoTCPv6 = 4, kGsoUDPL4 = 5;

// Big-endian field access. put16 keeps only the low 16 bits of v, so put16(p, 0x12345) writes
// 0x23, 0x45.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2); }
// A 16-bit field of the virtio header (the host's order, little-endian here).
std::uint16_t get16le(const std::uint8_t* p) {
  std::uint16_t v;
  // memcpy reads the two bytes without needing p to be aligned.
  std::memcpy(&v, p, 2);
  return v;
}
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
  // Bytes at even offsets are the high byte of a word and odd ones the low byte, so an odd length
  // pads a zero low byte. For example, {0x12, 0x34, 0x56} sums to 0x1234 + 0x5600 = 0x6834.
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] << 8 : p[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

bool ipChecksumValid(const std::vector<std::uint8_t>& packet) {
  // The IP header's length is its low nibble times 4, e.g. 5 → 20 bytes.
  return referenceSum(packet.data(), (packet[0] & 0x0f) * 4u) == 0xffff;
}

std::uint32_t tcpPseudo(const std::vector<std::uint8_t>& packet, std::size_t tcpLength) {
  // The pseudo-header: the source and destination addresses at bytes 12–19, with protocol 6 and
  // the TCP length added as the starting sum.
  return referenceSum(packet.data() + 12, 8, 6 + static_cast<std::uint32_t>(tcpLength));
}

bool tcpChecksumValid(const std::vector<std::uint8_t>& packet) {
  // The TCP length is everything after the IP header, so any byte past the IP total length would
  // also be summed.
  const std::size_t ihl = (packet[0] & 0x0f) * 4u, length = packet.size() - ihl;
  return referenceSum(packet.data() + ihl, length, tcpPseudo(packet, length)) == 0xffff;
}

void setChecksums(std::vector<std::uint8_t>& packet) {
  const std::size_t ihl = (packet[0] & 0x0f) * 4u, length = packet.size() - ihl;
  // Each checksum field is zeroed before its sum so the old value plays no part. The IP sum covers
  // only the header; the TCP sum covers the pseudo-header, the TCP header and the payload.
  put16(&packet[10], 0);
  put16(&packet[10], ~referenceSum(packet.data(), ihl) & 0xffff);
  put16(&packet[ihl + 16], 0);
  put16(&packet[ihl + 16], ~referenceSum(packet.data() + ihl, length, tcpPseudo(packet, length)) & 0xffff);
}

// A TCP/IPv4 segment of the flow 10.0.0.1:40000 -> 10.0.0.2:443 with
// timestamps, its payload bytes counting on from its sequence number.
struct Segment {
  std::uint32_t seq = 1000;
  // The number of payload bytes; a zero payload gives a bare header.
  std::size_t payload = 1000;
  std::uint8_t flags = kAck;
  std::uint16_t id = 7;
  // The IP header is 20 + ipOptions bytes and ihl / 4 is written, so this must be a multiple of 4.
  std::size_t ipOptions = 0;  // bytes of IP options (NOPs with an end)
  std::uint32_t tsval = 55;
  // Bytes of TCP header. The default 32 is 20 plus 12 for NOP, NOP and timestamps.
  std::size_t doff = 32;  // 20: no TCP options
  // Options in place of NOP, NOP, timestamps (doff: 20 and their length).
  std::vector<std::uint8_t> options;

  std::vector<std::uint8_t> packet() const {
    const std::size_t ihl = 20 + ipOptions;
    std::vector<std::uint8_t> p(ihl + doff + payload);
    // Version 4 in the high nibble, the header length in 32-bit words in the low nibble.
    p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    put16(&p[2], static_cast<unsigned>(p.size()));
    put16(&p[4], id);
    put16(&p[6], 0x4000);  // DF
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    // Every option byte is set to 1.
    for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP
    std::uint8_t* t = &p[ihl];
    put16(t, 40000);
    put16(t + 2, 443);
    put32(t + 4, seq);
    put32(t + 8, 777);
    // The data offset in words goes into the high nibble of byte 12.
    t[12] = static_cast<std::uint8_t>(doff / 4 << 4);
    t[13] = flags;
    put16(t + 14, 502);
    if (!options.empty()) {
      // Given options are cut to the room doff leaves. Any room left over stays zero.
      std::memcpy(t + 20, options.data(), std::min(options.size(), doff - 20));
    } else if (doff >= 32) {
      // NOP, NOP, then kind 8 with length 10 followed by tsval and tsecr. tsecr ends in 9, and
      // tsval is written next at byte 24 of the TCP header.
      const std::uint8_t timestamps[12] = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 9};
      std::memcpy(t + 20, timestamps, 12);
      put32(t + 24, tsval);
    }
    // Each payload byte is the low byte of its sequence number. Any stretch of the stream
    // therefore has fixed bytes, and a segment cut from a super-segment equals one built here at
    // seq + offset with the same length.
    for (std::size_t i = 0; i < payload; ++i) t[doff + i] = static_cast<std::uint8_t>(seq + i);
    // Checksums are set last, after every other field is in place.
    setChecksums(p);
    return p;
  }
};

// n segments of mss bytes in a row (the last one `last` bytes, if given).
std::vector<std::vector<std::uint8_t>> run(std::size_t n, std::size_t mss = 1000, std::size_t last = 0) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < n; ++i) {
    Segment s;
    // Back to back: run(3) gives sequence numbers 1000, 2000, 3000 and IDs 7, 8, 9.
    s.seq = static_cast<std::uint32_t>(1000 + i * mss);
    s.id = static_cast<std::uint16_t>(7 + i);
    // last == 0 means every segment is a full mss.
    s.payload = (i + 1 == n && last) ? last : mss;
    packets.push_back(s.packet());
  }
  return packets;
}

// A UDP/IPv4 datagram as the tunnel writes it, of the flow 10.0.0.2:443 ->
// 10.0.0.1:40000, its payload bytes counting on from `first`.
struct Written {
  std::size_t payload = 1200;
  std::uint16_t id = 7;
  std::uint8_t first = 0;
  bool checksum = true;  // false: 0, none sent

  std::vector<std::uint8_t> packet() const {
    // 20 bytes of IPv4 header and 8 of UDP header before the payload.
    std::vector<std::uint8_t> p(28 + payload);
    p[0] = 0x45;
    put16(&p[2], static_cast<unsigned>(p.size()));
    put16(&p[4], id);
    put16(&p[6], 0x4000);  // DF
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t addresses[8] = {10, 0, 0, 2, 10, 0, 0, 1};
    std::memcpy(&p[12], addresses, 8);
    // The IP checksum is summed while its field is still zero. It covers only the first 20 bytes,
    // so the later UDP writes don't disturb it.
    put16(&p[10], ~referenceSum(p.data(), 20) & 0xffff);
    put16(&p[20], 443);
    put16(&p[22], 40000);
    put16(&p[24], static_cast<unsigned>(8 + payload));
    for (std::size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<std::uint8_t>(first + i);
    if (checksum) {
      // The UDP pseudo-header: both addresses, protocol 17 and the UDP length.
      const std::uint32_t pseudo = referenceSum(&p[12], 8, 17 + static_cast<std::uint32_t>(8 + payload));
      const unsigned sum = ~referenceSum(&p[20], 8 + payload, pseudo) & 0xffff;
      // A computed 0 goes out as 0xffff because a 0 in the field means no checksum, which is what
      // checksum = false leaves.
      put16(&p[26], sum == 0 ? 0xffff : sum);
    }
    return p;
  }
};

// n datagrams of `size` payload bytes (the last one `last` bytes, if given).
std::vector<std::vector<std::uint8_t>> datagrams(std::size_t n, std::size_t size = 1200, std::size_t last = 0) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < n; ++i) {
    Written d;
    d.id = static_cast<std::uint16_t>(7 + i);
    // Each datagram's payload starts at a different byte, so datagrams that are swapped or mixed
    // up don't compare equal.
    d.first = static_cast<std::uint8_t>(i * 31);
    d.payload = (i + 1 == n && last) ? last : size;
    packets.push_back(d.packet());
  }
  return packets;
}

std::vector<std::uint8_t> virtio(std::uint8_t flags, std::uint8_t gso, unsigned headerLength, unsigned gsoSize, unsigned start,
                                 unsigned offset) {
  // The fields are copied out as raw bytes. Other tests below read flags at byte 0, the gso type
  // at 1, gsoSize at 4, checksumStart at 6 and checksumOffset at 8.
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
  // superHeader gives the virtio header and the merged headers for packets first through first +
  // count - 1.
  const auto super = superHeader(packets, first, count);
  std::vector<std::uint8_t> bytes(kVirtioHeaderSize + super.headerSize);
  std::memcpy(bytes.data(), &super.virtio, kVirtioHeaderSize);
  std::memcpy(bytes.data() + kVirtioHeaderSize, super.headers.data(), super.headerSize);
  for (std::size_t i = first; i < first + count; ++i)
    bytes.insert(bytes.end(), packets[i].begin() + static_cast<std::ptrdiff_t>(super.headerSize), packets[i].end());
  return bytes;
}

TEST(TunOffload, ChecksumMatchesTheReferenceForEveryLengthAndStart) {
  std::vector<std::uint8_t> bytes(300);
  // A non-repeating byte pattern. The two 0xff bytes force carries in the sum.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  bytes[5] = bytes[6] = 0xff;
  // Starts 0 to 3 cover odd and even starts and every alignment. n begins at 0, where the empty
  // span must give back the starting 0x1234.
  for (std::size_t start : {0, 1, 2, 3}) {
    for (std::size_t n = 0; n + start <= bytes.size(); ++n) {
      ASSERT_EQ(fold(onesSum({bytes.data() + start, n}, 0x1234)), referenceSum(bytes.data() + start, n, 0x1234))
          << start << " " << n;
    }
  }
}

// The read of a super-segment as the kernel hands it over: the whole
// payload behind the first segment's headers, the IP length of it all, the
// TCP checksum field holding the pseudo-header's partial sum.
std::vector<std::uint8_t> superRead(Segment whole, std::size_t gsoSize, std::uint8_t gsoType = kGsoTCPv4) {
  // packet() sets complete checksums; only the TCP one is replaced next.
  auto packet = whole.packet();
  const std::size_t ihl = 20 + whole.ipOptions;
  // The kernel's partial checksum: the folded, uncomplemented pseudo-header sum over the whole TCP
  // length.
  put16(&packet[ihl + 16], referenceSum(packet.data() + 12, 8, 6 + static_cast<std::uint32_t>(packet.size() - ihl)));
  // headerLength as the kernel fills it (the linear part), never to be trusted.
  auto read = virtio(kNeedsChecksum, gsoType, 128, static_cast<unsigned>(gsoSize), static_cast<unsigned>(ihl), 16);
  read.insert(read.end(), packet.begin(), packet.end());
  return read;
}

TEST(TunOffload, SuperSegmentsSplitAsTheKernelSegmentsThem) {
  struct Case {
    const char* name;
    Segment whole;             // the super-segment, its payload as a whole
    std::size_t gsoSize;
    std::size_t mtu;
    std::vector<std::size_t> sizes;  // the payloads of the segments expected
    std::uint8_t gsoType = kGsoTCPv4;
  };
  // A segment with the given payload, changed by edit, standing for the whole super-segment.
  auto whole = [](std::size_t payload, auto edit) {
    Segment s;
    s.payload = payload;
    edit(s);
    return s;
  };
  auto same = [](Segment&) {};
  const Case cases[] = {
      {"full segments", whole(3 * 1228, same), 1228, 1280, {1228, 1228, 1228}},
      {"last one short", whole(2 * 1228 + 100, same), 1228, 1280, {1228, 1228, 100}},
      {"last one a byte", whole(1228 + 1, same), 1228, 1280, {1228, 1}},
      {"one segment's worth", whole(500, same), 1228, 1280, {500}},
      {"FIN and PSH only on the last", whole(2500, [](Segment& s) { s.flags = kAck | kPsh | kFin; }), 1000, 1280, {1000, 1000, 500}},
      {"CWR only on the first, ECE on all", whole(3000, [](Segment& s) { s.flags = kAck | kCwr | kEce; }), 1000, 1280,
       {1000, 1000, 1000}, static_cast<std::uint8_t>(kGsoTCPv4 | 0x80)},
      {"URG stays on every one", whole(2000, [](Segment& s) { s.flags = kAck | kUrg; }), 1000, 1280, {1000, 1000}},
      {"IP options on every one", whole(2400, [](Segment& s) { s.ipOptions = 8; }), 1200, 1280, {1200, 1200}},
      {"no TCP options", whole(2600, [](Segment& s) { s.doff = 20; }), 1240, 1280, {1240, 1240, 120}},
      {"MTU below header and gsoSize", whole(3000, same), 1228, 1000, {948, 948, 948, 156}},
      {"IP ID wraps", whole(3000, [](Segment& s) { s.id = 0xffff; }), 1000, 1280, {1000, 1000, 1000}},
      {"sequence wraps", whole(3000, [](Segment& s) { s.seq = 0xfffffc00; }), 1000, 1280, {1000, 1000, 1000}},
      {"64 KiB", whole(65535 - 52, same), 1228, 1280, [] {
         // 64 KiB case: 65535 - 52 = 65483 payload bytes make 53 segments of 1228 (65084 bytes)
         // and a last one of 399. In the MTU case above, 1000 - 52 = 948 is below gsoSize, so 3000
         // splits into 948 × 3 + 156.
         std::vector<std::size_t> sizes(53, 1228);
         sizes.push_back(65535 - 52 - 53 * 1228);
         return sizes;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& sizes = c.sizes;
    const auto read = superRead(c.whole, c.gsoSize, c.gsoType);
    // The output starts with one packet, to show that splitRead appends and leaves what was there.
    std::vector<std::vector<std::uint8_t>> out(1, {0x45});  // what was there stays
    const auto count = splitRead(read, c.mtu, out);
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, sizes.size());
    ASSERT_EQ(out.size(), 1 + sizes.size());
    EXPECT_EQ(out[0], std::vector<std::uint8_t>{0x45});
    // Each segment as it would have been built on its own.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Segment expected = c.whole;
      // Each expected segment continues the stream where the previous one ended.
      expected.seq = c.whole.seq + static_cast<std::uint32_t>(offset);
      expected.payload = sizes[i];
      // The ID goes up by one per segment and wraps in 16 bits: 0xffff, then 0, then 1.
      expected.id = static_cast<std::uint16_t>(c.whole.id + i);
      // CWR is kept only on the first segment, and FIN and PSH only on the last. Every other flag
      // is expected on all of them.
      if (i != 0) expected.flags &= static_cast<std::uint8_t>(~kCwr);
      if (i + 1 != sizes.size()) expected.flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
      const auto& got = out[1 + i];
      // Whole-byte equality, so lengths, IDs, flags and both checksums must all match a segment
      // built on its own.
      EXPECT_TRUE(got == expected.packet()) << "segment " << i;
      EXPECT_LE(got.size(), c.mtu);
      EXPECT_TRUE(ipChecksumValid(got) && tcpChecksumValid(got)) << "segment " << i;
      offset += sizes[i];
    }
  }
}

// A UDP datagram from 10.0.0.1 (fd00::1) port 4433 to 10.0.0.2 (fd00::2)
// port 443, its payload bytes counting on from `offset`, checksums set.
struct Datagram {
  bool v6 = false;
  std::size_t payload = 100;
  std::size_t offset = 0;
  std::uint16_t id = 9;

  std::vector<std::uint8_t> packet() const {
    const std::size_t l4 = v6 ? 40 : 20;
    std::vector<std::uint8_t> p(l4 + 8 + payload);
    std::uint32_t pseudo;
    if (v6) {
      p[0] = 0x60;
      put16(&p[4], static_cast<unsigned>(8 + payload));
      p[6] = 17;
      p[7] = 64;
      p[8] = p[24] = 0xfd;
      p[23] = 1;
      p[39] = 2;
      pseudo = referenceSum(&p[8], 32, 17 + static_cast<std::uint32_t>(8 + payload));
    } else {
      p[0] = 0x45;
      put16(&p[2], static_cast<unsigned>(p.size()));
      put16(&p[4], id);
      p[8] = 64;
      p[9] = 17;
      const std::uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
      std::memcpy(&p[12], addresses, 8);
      put16(&p[10], ~referenceSum(p.data(), 20) & 0xffff);
      pseudo = referenceSum(&p[12], 8, 17 + static_cast<std::uint32_t>(8 + payload));
    }
    std::uint8_t* u = &p[l4];
    put16(u, 4433);
    put16(u + 2, 443);
    put16(u + 4, static_cast<unsigned>(8 + payload));
    for (std::size_t i = 0; i < payload; ++i) u[8 + i] = static_cast<std::uint8_t>((offset + i) * 3);
    const unsigned check = ~referenceSum(u, 8 + payload, pseudo) & 0xffff;
    put16(u + 6, check == 0 ? 0xffff : check);
    return p;
  }
};

// Split into pool slots, a read comes out as the same packets with room
// around each, or, where a packet finds no slot (too few free, or too small
// for the MTU's packets), refused whole: the batch as it was, every slot
// taken for it given back.
TEST(TunOffload, SplitsIntoSlotsWholeOrNotAtAll) {
  Segment whole;
  // 4 × 1228 splits into four 1280-byte segments at MTU 1280.
  whole.payload = 4 * 1228;
  const auto read = superRead(whole, 1228);
  std::vector<std::vector<std::uint8_t>> expected;
  // The vector overload's output is the reference the batch's packets must equal.
  ASSERT_EQ(splitRead(read, 1280, expected), std::optional<std::size_t>(4));
  struct Case {
    const char* name;
    std::size_t slots, slotSize, taken;  // taken: slots another batch holds
    bool fits;
  } cases[] = {
      {"room for all", 8, 1408, 0, true},
      {"exactly enough slots", 8, 1408, 4, true},
      {"one slot short", 8, 1408, 5, false},
      {"slots too small for a segment", 8, 1280, 0, false},
  };
  for (const auto& c : cases) {
    // Each packet must get at least 32 bytes before and 64 after (checked below). 32 + 1280 + 64 =
    // 1376 fits a 1408-byte slot but not a 1280-byte one.
    auto pool = std::make_shared<kvr::platform::PacketPool>(c.slots, c.slotSize, 32, 64);
    kvr::platform::PacketBatch other(pool), batch(pool);
    // Another batch holds taken slots. With 4 of 8 taken, exactly the 4 needed remain; with 5
    // taken, one is missing.
    for (std::size_t i = 0; i < c.taken; ++i) ASSERT_NE(other.append(1, 2), nullptr) << c.name;
    // A packet already in the batch must stay first, and stay alone when the split is refused.
    batch.adopt({0x45}, 2);
    const auto split = splitRead(read, 1280, batch);
    EXPECT_EQ(split.has_value(), c.fits) << c.name;
    ASSERT_EQ(batch.size(), c.fits ? 5u : 1u) << c.name;
    // On success four slots stay in use. On refusal every slot taken for the read is back, so
    // available is slots - taken.
    EXPECT_EQ(pool->available(), c.slots - c.taken - (c.fits ? 4 : 0)) << c.name;
    for (std::size_t i = 1; i < batch.size(); ++i) {
      EXPECT_EQ(std::vector<std::uint8_t>(batch[i].data, batch[i].data + batch[i].size), expected[i - 1]) << c.name << " " << i;
      EXPECT_EQ(batch[i].protocol, 2) << c.name;
      EXPECT_GE(batch[i].headroom, 32u) << c.name;
      EXPECT_GE(batch[i].tailroom, 64u) << c.name;
    }
  }
}

TEST(TunOffload, UDPSuperDatagramsSplitIntoDatagrams) {
  struct Case {
    const char* name;
    Datagram whole;
    std::size_t gsoSize;
    std::size_t mtu;
    std::vector<std::size_t> sizes;
  };
  // IPv4 datagrams carry 28 header bytes: MTU 1000 leaves 972 per datagram, below gsoSize 1252, so
  // 3000 = 3 × 972 + 84. IPv6 carries 48, so 1232 + 48 = 1280, and MTU 1000 leaves 952, giving
  // 2000 = 2 × 952 + 96.
  const Case cases[] = {
      {"IPv4, full ones", {false, 3000}, 1000, 1280, {1000, 1000, 1000}},
      {"IPv4, last one short", {false, 2100}, 1000, 1280, {1000, 1000, 100}},
      {"IPv4, one datagram's worth", {false, 700}, 1000, 1280, {700}},
      {"IPv4, MTU below header and gsoSize", {false, 3000}, 1252, 1000, {972, 972, 972, 84}},
      {"IPv4, ID wraps", {false, 2000, 0, 0xffff}, 1000, 1280, {1000, 1000}},
      {"IPv6, full ones", {true, 2464}, 1232, 1280, {1232, 1232}},
      {"IPv6, last one short", {true, 2500}, 1232, 1280, {1232, 1232, 36}},
      {"IPv6, MTU below header and gsoSize", {true, 2000}, 1232, 1000, {952, 952, 96}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = c.whole.packet();
    // checksumStart at the UDP header and offset 6 point at the UDP checksum. Here the whole
    // datagram carries a complete checksum, and each piece must come out with its own.
    auto read = virtio(kNeedsChecksum, kGsoUDPL4, 0, static_cast<unsigned>(c.gsoSize), c.whole.v6 ? 40 : 20, 6);
    read.insert(read.end(), packet.begin(), packet.end());
    std::vector<std::vector<std::uint8_t>> out;
    ASSERT_EQ(splitRead(read, c.mtu, out), std::optional<std::size_t>(c.sizes.size()));
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      Datagram expected = c.whole;
      expected.payload = c.sizes[i];
      expected.offset = offset;
      // Only IPv4 has an ID to advance. The IPv6 packet ignores id, so every expected one is the
      // same apart from its payload.
      expected.id = static_cast<std::uint16_t>(c.whole.id + i);
      EXPECT_TRUE(out[i] == expected.packet()) << "datagram " << i;
      EXPECT_LE(out[i].size(), c.mtu);
      offset += c.sizes[i];
    }
  }
  // Refused: not UDP, extension headers, lengths not the read's, fragments.
  struct Refused {
    const char* name;
    bool v6;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  const std::size_t v = kVirtioHeaderSize;
  // Each change breaks one thing in an otherwise good read. After v, byte 9 is the IPv4 protocol
  // and byte 6 holds the more-fragments bit 0x20 (in IPv6, byte 6 is the next header). Bytes 4–5
  // of the read are the virtio gsoSize.
  const Refused refused[] = {
      {"IPv4, TCP inside", false, [=](auto& r) { r[v + 9] = 6; }},
      {"IPv4, length not the read's", false, [=](auto& r) { r.push_back(0); }},
      {"IPv4, a fragment", false, [=](auto& r) { r[v + 6] |= 0x20; }},
      {"IPv4, header length below 20", false, [=](auto& r) { r[v] = 0x44; }},
      {"IPv4, headers alone", false, [=](auto& r) { r.resize(v + 28); put16(&r[v + 2], 28); }},
      {"IPv6, an extension header first", true, [=](auto& r) { r[v + 6] = 0; }},
      {"IPv6, payload length not the read's", true, [=](auto& r) { r.push_back(0); }},
      {"IPv6, cut inside the header", true, [=](auto& r) { r.resize(v + 30); }},
      {"neither IPv4 nor IPv6", false, [=](auto& r) { r[v] = 0x55; }},
      {"gsoSize 0", false, [](auto& r) { put16(&r[4], 0); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A valid 3000-byte datagram that would split into three before the change.
    auto packet = Datagram{c.v6, 3000}.packet();
    auto read = virtio(kNeedsChecksum, kGsoUDPL4, 0, 1000, c.v6 ? 40 : 20, 6);
    read.insert(read.end(), packet.begin(), packet.end());
    c.change(read);
    std::vector<std::vector<std::uint8_t>> out;
    EXPECT_FALSE(splitRead(read, 1280, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(TunOffload, PacketsWithoutSegmentationPassWithTheirChecksumsCompleted) {
  // A UDP/IPv4 datagram with its checksum left to us: the pseudo-header's
  // sum in the field, as the kernel leaves it.
  auto udp = [](std::size_t payload, std::uint8_t fill) {
    // Every byte starts as fill; the header fields are written over it.
    std::vector<std::uint8_t> p(28 + payload, fill);
    p[0] = 0x45;
    p[1] = 0;
    put16(&p[2], static_cast<unsigned>(p.size()));
    put16(&p[4], 1);
    put16(&p[6], 0);
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    put16(&p[10], 0);
    put16(&p[10], ~referenceSum(p.data(), 20) & 0xffff);
    put16(&p[20], 5353);
    put16(&p[22], 53);
    put16(&p[24], static_cast<unsigned>(8 + payload));
    // The field holds the uncomplemented pseudo-header sum, as the kernel leaves it when the
    // checksum is left to us.
    put16(&p[26], referenceSum(p.data() + 12, 8, 17 + static_cast<std::uint32_t>(8 + payload)));
    return p;
  };
  auto udpValid = [](const std::vector<std::uint8_t>& p) {
    // Valid when the UDP header and payload, summed on top of the pseudo-header, come to 0xffff.
    return referenceSum(p.data() + 20, p.size() - 20, referenceSum(p.data() + 12, 8, 17 + static_cast<std::uint32_t>(p.size() - 20))) == 0xffff;
  };
  // One whose sum comes to 0xffff: its checksum is 0, sent as 0xffff.
  auto zeroSum = udp(10, 0);
  {
    auto probe = zeroSum;
    put16(&probe[26], 0);
    // S is the sum with the field zeroed. Writing ~S into the first payload word (bytes 28–29,
    // which were 0) adds ~S, so the total becomes 0xffff. Completing then gives ~0xffff = 0, which
    // must be sent as 0xffff.
    const std::uint32_t sum = referenceSum(probe.data() + 20, probe.size() - 20,
                                           referenceSum(probe.data() + 12, 8, 17 + static_cast<std::uint32_t>(probe.size() - 20)));
    put16(&zeroSum[28], ~sum & 0xffff);
  }
  // A TCP/IPv6 segment with its checksum left to us.
  std::vector<std::uint8_t> v6(40 + 20 + 7, 0x5a);
  v6[0] = 0x60;
  put16(&v6[4], 27);
  v6[6] = 6;
  v6[7] = 64;
  v6[40 + 12] = 5 << 4;
  // Pseudo-header sum over the 32 address bytes plus protocol 6 and length 27.
  put16(&v6[40 + 16], referenceSum(v6.data() + 8, 32, 6 + 27));
  auto v6Valid = [](const std::vector<std::uint8_t>& p) {
    return referenceSum(p.data() + 40, p.size() - 40, referenceSum(p.data() + 8, 32, 6 + static_cast<std::uint32_t>(p.size() - 40))) == 0xffff;
  };
  const auto tcp = Segment{}.packet();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header, packet;
    std::function<bool(const std::vector<std::uint8_t>&)> valid;
    // An exact field to expect, used where a bare validity check can't tell 0 from 0xffff.
    std::optional<std::uint16_t> checksum = std::nullopt;  // the field expected, where it says more than valid
  };
  // Flags 0 and 2 ask for no completion, so the packet must pass unchanged. Start 20 with offset 6
  // is the UDP field at 26; 40 with 16 is the TCP field at 56.
  const Case cases[] = {
      {"plain", virtio(0, 0, 0, 0, 0, 0), tcp, [&](const auto& p) { return p == tcp; }},
      {"data valid", virtio(2, 0, 0, 0, 0, 0), tcp, [&](const auto& p) { return p == tcp; }},
      {"UDP checksum left to us", virtio(kNeedsChecksum, 0, 0, 0, 20, 6), udp(100, 0xa7), udpValid},
      {"odd length", virtio(kNeedsChecksum, 0, 0, 0, 20, 6), udp(101, 0xa7), udpValid},
      {"a sum of 0 sent as 0xffff", virtio(kNeedsChecksum, 0, 0, 0, 20, 6), zeroSum, udpValid, 0xffff},
      {"TCP/IPv6 checksum left to us", virtio(kNeedsChecksum, 0, 0, 0, 40, 16), v6, v6Valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = c.header;
    read.insert(read.end(), c.packet.begin(), c.packet.end());
    std::vector<std::vector<std::uint8_t>> out;
    // Each packet here is far below MTU 1280, so each read gives exactly one packet.
    ASSERT_EQ(splitRead(read, 1280, out), std::optional<std::size_t>(1));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), c.packet.size());
    EXPECT_TRUE(c.valid(out[0]));
    if (c.checksum) {
      EXPECT_EQ(get16(&out[0][26]), *c.checksum);
    }
    // Only the checksum field differs from what was read.
    auto expected = c.packet;
    const auto& h = c.header;
    // The completed field is at checksumStart + checksumOffset, e.g. 20 + 6 = 26, and only when a
    // checksum is needed and no segmentation is asked for. Otherwise the position lies past the
    // end and nothing is copied.
    const std::size_t at = (h[1] == 0 && (h[0] & kNeedsChecksum)) ? get16le(&h[6]) + get16le(&h[8]) : expected.size();
    // Taking the output's two field bytes into the expected copy makes any other differing byte
    // fail the comparison.
    if (at + 2 <= expected.size()) std::copy(out[0].begin() + at, out[0].begin() + at + 2, expected.begin() + at);
    EXPECT_EQ(out[0], expected);
  }
}

TEST(TunOffload, MalformedReadsAreRefusedWhole) {
  // A good read that splits into three segments of 1000 at MTU 1280.
  const auto good = superRead([] {
    Segment s;
    s.payload = 3000;
    return s;
  }(), 1000);
  const std::size_t v = kVirtioHeaderSize;  // the packet's first byte in a read
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::size_t mtu = 1280;
  };
  // Replaces the whole virtio header while leaving the packet as it is.
  auto header = [](std::uint8_t flags, std::uint8_t gso, unsigned gsoSize, unsigned start, unsigned offset) {
    return [=](std::vector<std::uint8_t>& r) {
      const auto h = virtio(flags, gso, 128, gsoSize, start, offset);
      std::copy(h.begin(), h.end(), r.begin());
    };
  };
  // Each case changes one thing. Offsets after v are into the packet: byte 9 is the protocol,
  // bytes 6 and 7 are the fragment flags and offset, and byte 32 = 20 + 12 is the TCP data offset.
  const Case cases[] = {
      {"header alone", [](auto& r) { r.resize(kVirtioHeaderSize); }},
      {"shorter than the header", [](auto& r) { r.resize(3); }},
      {"empty", [](auto& r) { r.clear(); }},
      {"UDP fragmentation", header(kNeedsChecksum, kGsoUDP, 1000, 20, 6)},
      {"TCP/IPv6 segmentation", header(kNeedsChecksum, kGsoTCPv6, 1000, 40, 16)},
      {"UDP segmentation of a TCP packet", header(kNeedsChecksum, 5, 1000, 20, 6)},
      {"unknown segmentation", header(kNeedsChecksum, 0x7f, 1000, 20, 16)},
      {"gsoSize 0", header(kNeedsChecksum, kGsoTCPv4, 0, 20, 16)},
      {"IPv6 packet", [=](auto& r) { r[v] = 0x65; }},
      {"not TCP", [=](auto& r) { r[v + 9] = 17; }},
      {"IP length short of the read", [=](auto& r) { put16(&r[v + 2], get16(&r[v + 2]) - 1); }},
      {"IP length beyond the read", [](auto& r) { r.pop_back(); }},
      {"more fragments", [=](auto& r) { r[v + 6] |= 0x20; }},
      {"fragment offset", [=](auto& r) { r[v + 7] = 1; }},
      {"IP header length below 20", [=](auto& r) { r[v] = 0x44; }},
      {"IP header beyond the packet", [=](auto& r) { r[v] = 0x4f; r.resize(v + 70); put16(&r[v + 2], 70); }},
      {"TCP header length below 20", [=](auto& r) { r[v + 32] = 4 << 4; }},
      {"headers without payload", [=](auto& r) { r.resize(v + 52); put16(&r[v + 2], 52); }},
      {"TCP header cut", [=](auto& r) { r.resize(v + 30); put16(&r[v + 2], 30); }},
      {"MTU no larger than the headers", [](auto&) {}, 52},
      {"checksum position beyond the packet", [=](auto& r) {
         // checksumStart at the last byte with offset 0: the two-byte field would run one byte
         // past the end.
         const auto h = virtio(kNeedsChecksum, 0, 0, 0, static_cast<unsigned>(r.size() - v - 1), 0);
         std::copy(h.begin(), h.end(), r.begin());
       }},
      {"checksum offset beyond the packet", [=](auto& r) {
         const auto h = virtio(kNeedsChecksum, 0, 0, 0, 20, 0xffff);
         std::copy(h.begin(), h.end(), r.begin());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = good;
    c.change(read);
    // Two packets already in the output must come through a refusal untouched.
    std::vector<std::vector<std::uint8_t>> out(2, {1, 2, 3});
    EXPECT_FALSE(splitRead(read, c.mtu, out));
    EXPECT_EQ(out, std::vector<std::vector<std::uint8_t>>(2, {1, 2, 3}));
  }
  // The good one itself splits, and an MTU one above its headers is enough.
  std::vector<std::vector<std::uint8_t>> out;
  EXPECT_EQ(splitRead(good, 1280, out), std::optional<std::size_t>(3));
  out.clear();
  // MTU 53 leaves one payload byte per segment past the 52 header bytes, giving 3000 segments.
  EXPECT_EQ(splitRead(good, 53, out), std::optional<std::size_t>(3000));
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
  // The edit is followed by fresh checksums, so only the edited field differs.
  auto redo = [](std::vector<std::uint8_t>& p, auto edit) {
    edit(p);
    setChecksums(p);
  };
  // Three full segments in a row, each edited alike.
  auto runOf = [&](std::size_t n, std::function<void(Segment&)> edit) {
    Packets packets;
    for (std::size_t i = 0; i < n; ++i) packets.push_back(segment(i, edit));
    return packets;
  };
  // An edit that gives each segment these TCP options (padded to a word).
  auto withOptions = [](std::vector<std::uint8_t> options) {
    return [options](Segment& s) {
      s.options = options;
      // doff rounds the options up to whole words: 4 bytes → 24, 8 → 28, 12 → 32, 20 → 40, 24 →
      // 44.
      s.doff = 20 + (options.size() + 3) / 4 * 4;
    };
  };
  // The count includes the starting packet, so 1 means nothing joins it. A short or PSH segment
  // may end a run as its last member (2), but a FIN in the middle keeps even the first alone. Only
  // timestamp options, padded or ended, let segments join; other options give 1 even when equal
  // across the run.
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
      {"no TCP options", [&](Packets& p) { p = runOf(3, [](Segment& s) { s.doff = 20; }); }, 3},
      {"timestamps, then end of options", [&](Packets& p) { p = runOf(3, withOptions({8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0})); }, 3},
      {"equal SACK blocks besides timestamps",
       [&](Packets& p) { p = runOf(3, withOptions({1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 5, 10, 0, 0, 1, 0, 0, 0, 2, 0})); }, 1},
      {"equal window scale", [&](Packets& p) { p = runOf(3, withOptions({1, 3, 3, 7})); }, 1},
      {"equal MD5 signatures", [&](Packets& p) { p = runOf(3, withOptions({19, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 0})); }, 1},
      {"timestamps twice", [&](Packets& p) { p = runOf(3, withOptions({8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2})); }, 1},
      {"an option running past the header", [&](Packets& p) { p = runOf(3, withOptions({1, 1, 1, 8, 10, 0, 0, 0})); }, 1},
      {"an option of length 0", [&](Packets& p) { p = runOf(3, withOptions({1, 1, 30, 0})); }, 1},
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
  // A PSH segment with sequence 10000 goes in front of the plain run.
  packets.insert(packets.begin(), segment(9, [](Segment& s) { s.flags |= kPsh; }));
  EXPECT_EQ(coalescibleRun(packets, 0), 1u);
  // From index 1 the original three join. At index 3 only the batch's last packet remains.
  EXPECT_EQ(coalescibleRun(packets, 1), 3u);
  EXPECT_EQ(coalescibleRun(packets, 3), 1u);
  // Bounded by the number of segments and by the 64 KiB of an IPv4 packet.
  EXPECT_EQ(coalescibleRun(run(70, 100), 0), kMaxCoalesced);
  const auto large = run(60, 1400);
  const std::size_t fit = coalescibleRun(large, 0);
  // (65535 - 52) / 1400 = 46: 52 + 46 × 1400 = 64452 fits in 64 KiB, and a 47th would make 65852.
  EXPECT_EQ(fit, (65535 - 52) / 1400);
  // The next run starts at 46 and takes the remaining 14.
  EXPECT_EQ(coalescibleRun(large, fit), 60 - fit);
}

TEST(TunOffload, ASuperSegmentCarriesTheRunBehindOneHeader) {
  // last = 0 keeps all five full; 1 and 999 make the fifth one short.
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
    // 52 = 20 bytes of IP header plus 32 of TCP header with timestamps.
    EXPECT_EQ(header.headerLength, 52);
    EXPECT_EQ(header.checksumStart, 20);
    EXPECT_EQ(header.checksumOffset, 16);
    std::vector<std::uint8_t> super(read.begin() + kVirtioHeaderSize, read.end());
    // The IP length covers the whole super-packet, not one segment.
    EXPECT_EQ(get16(&super[2]), super.size());
    EXPECT_EQ(get16(&super[4]), 7);  // the first segment's ID
    EXPECT_TRUE(ipChecksumValid(super));
    EXPECT_EQ(get32(&super[24]), 1000u);
    EXPECT_EQ(super[33], kAck | kPsh);
    // Everything but the length, checksums, sequence and flags must be the first segment's. Bytes
    // 24–27, 33 and 36–37 are the ones left out below.
    EXPECT_EQ(0, std::memcmp(super.data() + 12, packets[0].data() + 12, 8));   // addresses
    EXPECT_EQ(0, std::memcmp(super.data() + 20, packets[0].data() + 20, 4));   // ports
    EXPECT_EQ(0, std::memcmp(super.data() + 28, packets[0].data() + 28, 5));   // ACK, data offset
    EXPECT_EQ(0, std::memcmp(super.data() + 34, packets[0].data() + 34, 2));   // window
    EXPECT_EQ(0, std::memcmp(super.data() + 38, packets[0].data() + 38, 14));  // urgent pointer, options
    // The payloads in their order.
    std::vector<std::uint8_t> payloads;
    // Each packet's payload begins after its 52 header bytes.
    for (const auto& p : packets) payloads.insert(payloads.end(), p.begin() + 52, p.end());
    EXPECT_TRUE(std::equal(super.begin() + 52, super.end(), payloads.begin(), payloads.end()));
    // The partial checksum (the pseudo-header's sum), completed over the
    // segment as the kernel does, is the valid one.
    const std::uint32_t sum = referenceSum(&super[20], super.size() - 20);
    put16(&super[36], ~sum & 0xffff);
    EXPECT_TRUE(tcpChecksumValid(super));
  }
}

TEST(TunOffload, OnlyDatagramsOfOneUDPFlowInARowAreCoalesced) {
  using Packets = std::vector<std::vector<std::uint8_t>>;
  // The cases below show the second member must be set for datagrams to join. Turning off the
  // first still lets them join.
  constexpr WriteCoalescing udp{true, true};
  struct Case {
    const char* name;
    std::function<void(Packets&)> change;  // on a run of three full datagrams
    std::size_t expected;
    WriteCoalescing what = udp;
  };
  auto datagram = [](std::size_t i, auto edit) {
    Written d;
    d.id = static_cast<std::uint16_t>(7 + i);
    d.first = static_cast<std::uint8_t>(i * 31);
    edit(d);
    return d.packet();
  };
  // An edit of the IP header, its checksum made again.
  auto redoIP = [](std::vector<std::uint8_t>& p, auto edit) {
    edit(p);
    put16(&p[10], 0);
    put16(&p[10], ~referenceSum(p.data(), 20) & 0xffff);
  };
  // A wrong IP checksum on the third datagram still lets the first two form a run. Multicast and
  // broadcast destinations keep every datagram alone even when all of them match.
  const Case cases[] = {
      {"plain run", [](Packets&) {}, 3},
      {"not where the kernel takes no UDP", [](Packets&) {}, 1, WriteCoalescing{true, false}},
      {"UDP alone", [](Packets&) {}, 3, WriteCoalescing{false, true}},
      {"last one short", [&](Packets& p) { p[2] = datagram(2, [](Written& d) { d.payload = 1; }); }, 3},
      {"short one in the middle ends the run", [&](Packets& p) { p[1] = datagram(1, [](Written& d) { d.payload = 10; }); }, 2},
      {"longer one after the first", [&](Packets& p) { p[1] = datagram(1, [](Written& d) { d.payload = 1201; }); }, 1},
      {"no payload", [&](Packets& p) { p[0] = datagram(0, [](Written& d) { d.payload = 0; }); }, 1},
      {"without checksums", [&](Packets& p) { for (std::size_t i = 0; i < 3; ++i) p[i] = datagram(i, [](Written& d) { d.checksum = false; }); }, 3},
      {"wrong UDP checksum", [](Packets& p) { p[1][40] ^= 1; }, 1},
      {"wrong UDP checksum first", [](Packets& p) { p[0][40] ^= 1; }, 1},
      {"wrong IP checksum", [](Packets& p) { p[2][10] ^= 1; }, 2},
      {"UDP length not the packet's", [&](Packets& p) { redoIP(p[1], [](auto& b) { put16(&b[24], 1000); }); }, 1},
      {"IP length not the packet's", [](Packets& p) { p[1].push_back(0); }, 1},
      {"other source port", [&](Packets& p) { redoIP(p[1], [](auto& b) { put16(&b[20], 444); put16(&b[26], 0); }); }, 1},
      {"other destination port", [&](Packets& p) { redoIP(p[1], [](auto& b) { put16(&b[22], 4); put16(&b[26], 0); }); }, 1},
      {"other address", [&](Packets& p) { redoIP(p[1], [](auto& b) { b[15] = 3; put16(&b[26], 0); }); }, 1},
      {"other TOS", [&](Packets& p) { redoIP(p[1], [](auto& b) { b[1] = 4; }); }, 1},
      {"to a multicast group",
       [&](Packets& p) {
         // Destination 239.x, a multicast group, on every datagram alike.
         for (auto& b : p) redoIP(b, [](auto& d) { d[16] = 239; put16(&d[26], 0); });
       },
       1},
      {"to the broadcast address",
       [&](Packets& p) {
         for (auto& b : p) redoIP(b, [](auto& d) { d[16] = d[17] = d[18] = d[19] = 255; put16(&d[26], 0); });
       },
       1},
      {"other TTL", [&](Packets& p) { redoIP(p[1], [](auto& b) { b[8] = 63; }); }, 1},
      {"DF differs", [&](Packets& p) { redoIP(p[1], [](auto& b) { b[6] = 0; }); }, 1},
      {"a fragment", [&](Packets& p) { redoIP(p[0], [](auto& b) { b[6] |= 0x20; }); }, 1},
      {"other IP ID is fine", [&](Packets& p) { redoIP(p[1], [](auto& b) { put16(&b[4], 999); }); }, 3},
      {"a TCP segment between", [](Packets& p) { p[1] = run(1).front(); }, 1},
  };
  for (const auto& c : cases) {
    auto packets = datagrams(3);
    c.change(packets);
    EXPECT_EQ(coalescibleRun(packets, 0, c.what), c.expected) << c.name;
  }
  // Bounded by the number of datagrams and by the 64 KiB of an IPv4 packet.
  EXPECT_EQ(coalescibleRun(datagrams(70, 100), 0, udp), kMaxCoalesced);
  const auto large = datagrams(60, 1400);
  const std::size_t fit = coalescibleRun(large, 0, udp);
  // (65535 - 28) / 1400 = 46 datagrams: 28 + 46 × 1400 = 64428 bytes.
  EXPECT_EQ(fit, (65535 - 28) / 1400);
  EXPECT_EQ(coalescibleRun(large, fit, udp), 60 - fit);
}

// A super-segment or super-datagram, as written, split again as the
// kernel's segmentation does (the splitter of reads, checked above against
// segments built one by one): the packets that went in come out.
TEST(TunOffload, ACoalescedRunSplitsBackIntoItsPackets) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t segment;
    unsigned virtioHeaderLength;
    unsigned checksumOffset;
    std::uint8_t gsoType;
  };
  auto withPsh = [](std::vector<std::vector<std::uint8_t>> packets) {
    // PSH only on the last packet, which may carry it; its checksums are redone after the flag
    // change.
    packets.back()[33] |= kPsh;
    setChecksums(packets.back());
    return packets;
  };
  // datagrams(64, 1000, 1) is 63 datagrams of 1000 bytes and one of 1. Header lengths are 52 for
  // TCP and 28 for UDP; the checksum field is at offset 16 in TCP and 6 in UDP.
  const Case cases[] = {
      {"TCP, full segments", run(4, 1000), 1000, 52, 16, kGsoTCPv4},
      {"TCP, a short last one with PSH", withPsh(run(5, 1228, 17)), 1228, 52, 16, kGsoTCPv4},
      {"UDP, full datagrams", datagrams(3, 1200), 1200, 28, 6, kGsoUDPL4},
      {"UDP, a short last one", datagrams(64, 1000, 1), 1000, 28, 6, kGsoUDPL4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = c.packets.size();
    // {true, true} lets TCP segments and UDP datagrams both form a run.
    ASSERT_EQ(coalescibleRun(c.packets, 0, {true, true}), count);
    const auto read = coalesced(c.packets, 0, count);
    VirtioHeader header;
    std::memcpy(&header, read.data(), sizeof header);
    EXPECT_EQ(header.flags, kNeedsChecksum);
    EXPECT_EQ(header.gsoType, c.gsoType);
    EXPECT_EQ(header.gsoSize, c.segment);
    EXPECT_EQ(header.headerLength, c.virtioHeaderLength);
    EXPECT_EQ(header.checksumStart, 20);
    EXPECT_EQ(header.checksumOffset, c.checksumOffset);
    std::vector<std::vector<std::uint8_t>> out;
    // MTU 65535 leaves only gsoSize to decide the cuts. Each packet must come back byte for byte,
    // including its ID, flags and checksums.
    ASSERT_EQ(splitRead(read, 65535, out), std::optional<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(out[i] == c.packets[i]) << i;
  }
}

}  // namespace
