#include "platform/ne/tun_offload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#define class class_
#include <linux/virtio_net.h>
#undef class

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/checksum/internet_checksum.h"
#include "platform/ne/provider.h"  // protocol numbers

namespace kvr::platform::tunoffload {

using checksum::fold;
using checksum::onesSum;

static_assert(sizeof(VirtioHeader) == sizeof(virtio_net_hdr) && offsetof(VirtioHeader, gsoSize) == offsetof(virtio_net_hdr, gso_size) &&
              offsetof(VirtioHeader, checksumOffset) == offsetof(virtio_net_hdr, csum_offset));

namespace {

constexpr std::uint8_t kPsh = 0x08, kAck = 0x10;
constexpr std::size_t kMaxIPv4Length = 65535;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

// The sum of the IPv4 pseudo-header of a transport packet of length bytes.
std::uint32_t pseudoSum(const std::uint8_t* ip, std::size_t length, std::uint8_t protocol = IPPROTO_TCP) {
  return onesSum({ip + 12, 8}, protocol + static_cast<std::uint32_t>(length));
}

void setIPChecksum(std::uint8_t* ip, std::size_t ihl) {
  ip[10] = ip[11] = 0;
  put16(ip + 10, static_cast<std::uint16_t>(~fold(onesSum({ip, ihl}))));
}

// A TCP or UDP/IPv4 packet that may take part in a super-segment or
// super-datagram, read.
struct Plain {
  std::uint8_t protocol = 0;
  std::size_t headers = 0;  // IP and transport
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// Whether TCP options may travel in a super-segment: timestamps at most
// once, besides NOP and the end of the options (after which the rest is
// padding, compared as it stands).
bool onlyTimestamps(const std::uint8_t* options, std::size_t size) {
  bool timestamps = false;
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t kind = options[i];
    if (kind == 0) return true;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (kind != 8 || timestamps || size - i < 10 || options[i + 1] != 10) return false;
    timestamps = true;
    i += 10;
  }
  return true;
}

// The packet's fields when it is IPv4 without options, not fragmented (DF
// alone may be set), of a kind that `what` allows, with a payload: TCP with
// ACK and nothing but PSH besides and no options but timestamps, or unicast
// UDP of the packet's own length. Its checksums are checked apart (checksumsValid).
std::optional<Plain> plainPacket(std::span<const std::uint8_t> packet, WriteCoalescing what) {
  const std::uint8_t* ip = packet.data();
  const std::size_t size = packet.size();
  if (size < 28 || ip[0] != 0x45 || get16(ip + 2) != size || (get16(ip + 6) & 0xbfff) != 0) return std::nullopt;
  const std::uint8_t* l4 = ip + 20;
  Plain plain;
  plain.protocol = ip[9];
  if (plain.protocol == IPPROTO_TCP && what.tcp) {
    if (size < 40) return std::nullopt;
    const std::size_t doff = (l4[12] >> 4) * 4u;
    if (doff < 20 || 20 + doff >= size || !onlyTimestamps(l4 + 20, doff - 20)) return std::nullopt;
    plain.headers = 20 + doff;
    plain.flags = l4[13];
    if ((plain.flags & ~kPsh) != kAck) return std::nullopt;
    plain.seq = get32(l4 + 4);
  } else if (plain.protocol == IPPROTO_UDP && what.udp) {
    plain.headers = 28;
    if (size == plain.headers || get16(l4 + 4) != size - 20) return std::nullopt;
    // Unicast only: a multicast or broadcast datagram reaches every socket of its group.
    if ((ip[16] & 0xf0) == 0xe0 || get32(ip + 16) == 0xffffffff) return std::nullopt;
  } else {
    return std::nullopt;
  }
  plain.payload = size - plain.headers;
  return plain;
}

// Valid IP and transport checksums (a UDP checksum of 0: none sent).
bool checksumsValid(std::span<const std::uint8_t> packet, std::uint8_t protocol) {
  const std::uint8_t* ip = packet.data();
  const std::size_t length = packet.size() - 20;
  if (fold(onesSum({ip, 20})) != 0xffff) return false;
  if (protocol == IPPROTO_UDP && get16(ip + 26) == 0) return true;
  return fold(onesSum({ip + 20, length}, pseudoSum(ip, length, protocol))) == 0xffff;
}

}  // namespace

namespace {

constexpr std::uint8_t kFin = 0x01, kCwr = 0x80;
// VIRTIO_NET_HDR_GSO_UDP_L4, newer than this system's headers.
constexpr int kGsoUDPL4 = 5;

// The transport checksum that the header leaves to us, completed in the
// packet: over everything from start on (the field holds the pseudo-header's
// sum), complemented, 0 sent as 0xffff as the kernel does.
void completeChecksum(std::uint8_t* packet, std::size_t size, std::size_t start, std::size_t offset) {
  const std::uint16_t sum = fold(onesSum({packet + start, size - start}));
  const std::uint16_t value = static_cast<std::uint16_t>(~sum);
  put16(packet + start + offset, value == 0 ? 0xffff : value);
}

// Where the packets of a split go: a list of byte vectors, or a batch of
// pool slots (which may refuse one).
struct VectorSink {
  std::vector<std::vector<std::uint8_t>>& out;
  std::size_t count() const { return out.size(); }
  void reserve(std::size_t more) { out.reserve(out.size() + more); }
  std::uint8_t* append(std::size_t size, std::uint8_t) { return out.emplace_back(size).data(); }
  void truncate(std::size_t count) { out.resize(count); }
};

struct BatchSink {
  PacketBatch& out;
  std::size_t count() const { return out.size(); }
  void reserve(std::size_t) {}
  std::uint8_t* append(std::size_t size, std::uint8_t first) {
    return out.append(size, protocolOfVersionByte(first));
  }
  void truncate(std::size_t count) { out.truncate(count); }
};

// Appends a packet of the headers and the payload given (copied once) and
// answers its bytes; nullptr when the sink refuses it.
template <typename Sink>
std::uint8_t* segmentOf(Sink& out, const std::uint8_t* headers, std::size_t headerSize, const std::uint8_t* payload,
                        std::size_t payloadSize) {
  std::uint8_t* next = out.append(headerSize + payloadSize, headers[0]);
  if (!next) return nullptr;
  std::memcpy(next, headers, headerSize);
  std::memcpy(next + headerSize, payload, payloadSize);
  return next;
}

// The segments of a TCP/IPv4 super-segment (see splitRead).
template <typename Sink>
std::optional<std::size_t> splitTCPv4(std::span<const std::uint8_t> packet, std::size_t gsoSize, std::size_t mtu, Sink& out) {
  const std::uint8_t* ip = packet.data();
  const std::size_t size = packet.size();
  if (size < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP || get16(ip + 2) != size || (get16(ip + 6) & 0x3fff) != 0)
    return std::nullopt;
  const std::size_t ihl = (ip[0] & 0x0f) * 4u;
  if (ihl < 20 || ihl + 20 > size) return std::nullopt;
  const std::size_t doff = (ip[ihl + 12] >> 4) * 4u, headers = ihl + doff;
  if (doff < 20 || headers >= size || gsoSize == 0 || headers >= mtu) return std::nullopt;
  const std::size_t segment = std::min(gsoSize, mtu - headers), payload = size - headers;
  const std::size_t count = (payload + segment - 1) / segment;
  const std::uint16_t id = get16(ip + 4);
  const std::uint32_t seq = get32(ip + ihl + 4);
  const std::uint8_t flags = ip[ihl + 13];
  const std::size_t before = out.count();
  out.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t offset = i * segment, length = std::min(segment, payload - offset);
      std::uint8_t* p = segmentOf(out, ip, headers, ip + headers + offset, length);
      if (!p) {
        out.truncate(before);
        return std::nullopt;
      }
      put16(p + 2, static_cast<std::uint32_t>(headers + length));
      put16(p + 4, static_cast<std::uint32_t>(id + i));
      setIPChecksum(p, ihl);
      std::uint8_t* tcp = p + ihl;
      const std::uint32_t sequence = seq + static_cast<std::uint32_t>(offset);
      put16(tcp + 4, sequence >> 16);
      put16(tcp + 6, sequence);
      std::uint8_t f = flags;
      if (i != 0) f = static_cast<std::uint8_t>(f & ~kCwr);
      if (i + 1 != count) f = static_cast<std::uint8_t>(f & ~(kFin | kPsh));
      tcp[13] = f;
      tcp[16] = tcp[17] = 0;
      const std::size_t tcpLength = doff + length;
      put16(tcp + 16, static_cast<std::uint16_t>(~fold(onesSum({tcp, tcpLength}, pseudoSum(p, tcpLength)))));
    }
  } catch (...) {
    out.truncate(before);
    throw;
  }
  return count;
}

// The datagrams of a UDP super-datagram over IPv4 or IPv6 (see splitRead).
template <typename Sink>
std::optional<std::size_t> splitUDP(std::span<const std::uint8_t> packet, std::size_t gsoSize, std::size_t mtu, Sink& out) {
  const std::uint8_t* ip = packet.data();
  const std::size_t size = packet.size();
  if (size < 1) return std::nullopt;
  const bool v4 = (ip[0] >> 4) == 4;
  std::size_t l4 = 0;
  if (v4) {
    l4 = (ip[0] & 0x0f) * 4u;
    if (size < 20 || l4 < 20 || ip[9] != IPPROTO_UDP || get16(ip + 2) != size || (get16(ip + 6) & 0x3fff) != 0) return std::nullopt;
  } else if ((ip[0] >> 4) == 6) {
    l4 = 40;
    if (size < 40 || ip[6] != IPPROTO_UDP || get16(ip + 4) != size - 40) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::size_t headers = l4 + 8;
  if (headers >= size || gsoSize == 0 || headers >= mtu) return std::nullopt;
  const std::size_t segment = std::min(gsoSize, mtu - headers), payload = size - headers;
  const std::size_t count = (payload + segment - 1) / segment;
  const std::uint16_t id = v4 ? get16(ip + 4) : 0;
  const std::size_t before = out.count();
  out.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t offset = i * segment, length = std::min(segment, payload - offset);
      std::uint8_t* p = segmentOf(out, ip, headers, ip + headers + offset, length);
      if (!p) {
        out.truncate(before);
        return std::nullopt;
      }
      const std::uint32_t udpLength = static_cast<std::uint32_t>(8 + length);
      std::uint32_t pseudo = 0;
      if (v4) {
        put16(p + 2, static_cast<std::uint32_t>(headers + length));
        put16(p + 4, static_cast<std::uint32_t>(id + i));
        setIPChecksum(p, l4);
        pseudo = onesSum({p + 12, 8}, IPPROTO_UDP + udpLength);
      } else {
        put16(p + 4, udpLength);
        pseudo = onesSum({p + 8, 32}, IPPROTO_UDP + udpLength);
      }
      std::uint8_t* udp = p + l4;
      put16(udp + 4, udpLength);
      udp[6] = udp[7] = 0;
      const std::uint16_t check = static_cast<std::uint16_t>(~fold(onesSum({udp, udpLength}, pseudo)));
      put16(udp + 6, check == 0 ? 0xffff : check);
    }
  } catch (...) {
    out.truncate(before);
    throw;
  }
  return count;
}

}  // namespace

namespace {

template <typename Sink>
std::optional<std::size_t> splitInto(std::span<const std::uint8_t> read, std::size_t mtu, Sink& out) {
  if (read.size() <= kVirtioHeaderSize) return std::nullopt;
  VirtioHeader header;
  std::memcpy(&header, read.data(), sizeof header);
  const auto packet = read.subspan(kVirtioHeaderSize);
  switch (header.gsoType & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_NONE: {
      const bool partial = header.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM;
      if (partial && std::size_t{header.checksumStart} + header.checksumOffset + 2 > packet.size()) return std::nullopt;
      std::uint8_t* next = out.append(packet.size(), packet[0]);
      if (!next) return std::nullopt;
      std::memcpy(next, packet.data(), packet.size());
      if (partial) completeChecksum(next, packet.size(), header.checksumStart, header.checksumOffset);
      return 1;
    }
    case VIRTIO_NET_HDR_GSO_TCPV4:
      return splitTCPv4(packet, header.gsoSize, mtu, out);
    case kGsoUDPL4:
      return splitUDP(packet, header.gsoSize, mtu, out);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::size_t> splitRead(std::span<const std::uint8_t> read, std::size_t mtu, std::vector<std::vector<std::uint8_t>>& out) {
  VectorSink sink{out};
  return splitInto(read, mtu, sink);
}

std::optional<std::size_t> splitRead(std::span<const std::uint8_t> read, std::size_t mtu, PacketBatch& out) {
  BatchSink sink{out};
  return splitInto(read, mtu, sink);
}

namespace {

// Packets as vectors or as views of memory elsewhere.
template <typename Packets>
std::size_t runOf(const Packets& packets, std::size_t first, WriteCoalescing what) {
  if (first >= packets.size()) return 0;
  const auto head = plainPacket(packets[first], what);
  if (!head || (head->flags & kPsh)) return 1;
  const std::uint8_t* a = packets[first].data();
  const bool tcp = head->protocol == IPPROTO_TCP;
  const std::size_t mss = head->payload;
  std::size_t total = packets[first].size(), count = 1;
  Plain previous = *head;
  while (first + count < packets.size() && count < kMaxCoalesced) {
    // Only the last packet may be short or carry PSH.
    if ((previous.flags & kPsh) || previous.payload != mss) break;
    const auto& packet = packets[first + count];
    const auto next = plainPacket(packet, what);
    if (!next || next->protocol != head->protocol || next->headers != head->headers || next->payload > mss ||
        total + next->payload > kMaxIPv4Length)
      break;
    const std::uint8_t* b = packet.data();
    // IP: version, header length, TOS (with ECN), flags, TTL, protocol, addresses.
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, 8) != 0) break;
    // Ports; TCP: acknowledgement, data offset, window, urgent pointer, options.
    const std::uint8_t *ta = a + 20, *tb = b + 20;
    if (std::memcmp(ta, tb, 4) != 0) break;
    if (tcp && (std::memcmp(ta + 8, tb + 8, 5) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0 ||
                std::memcmp(ta + 18, tb + 18, head->headers - 38) != 0))
      break;
    if (tcp && ((next->flags & ~kPsh) != head->flags || next->seq != previous.seq + previous.payload)) break;
    // Checksums last: the kernel will not check them again.
    if ((count == 1 && !checksumsValid(packets[first], head->protocol)) || !checksumsValid(packet, head->protocol)) break;
    total += next->payload;
    previous = *next;
    ++count;
  }
  return count;
}

template <typename Packets>
SuperHeader headerOf(const Packets& packets, std::size_t first, std::size_t count) {
  SuperHeader super;
  const auto& head = packets[first];
  const bool tcp = head[9] == IPPROTO_TCP;
  const std::size_t headers = tcp ? 20 + (head[32] >> 4) * 4u : 28;
  std::size_t total = headers;
  for (std::size_t i = first; i < first + count; ++i) total += packets[i].size() - headers;
  std::uint8_t* ip = super.headers.data();
  std::memcpy(ip, head.data(), headers);
  super.headerSize = headers;
  put16(ip + 2, static_cast<std::uint32_t>(total));
  setIPChecksum(ip, 20);
  std::uint8_t* l4 = ip + 20;
  // A partial checksum: the pseudo-header's sum, the rest left to the kernel.
  if (tcp) {
    l4[13] |= packets[first + count - 1][33] & kPsh;
    put16(l4 + 16, fold(pseudoSum(ip, total - 20)));
    super.virtio.gsoType = VIRTIO_NET_HDR_GSO_TCPV4;
    super.virtio.checksumOffset = 16;
  } else {
    put16(l4 + 4, static_cast<std::uint32_t>(total - 20));
    put16(l4 + 6, fold(pseudoSum(ip, total - 20, IPPROTO_UDP)));
    super.virtio.gsoType = kGsoUDPL4;
    super.virtio.checksumOffset = 6;
  }
  super.virtio.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  super.virtio.headerLength = static_cast<std::uint16_t>(headers);
  super.virtio.gsoSize = static_cast<std::uint16_t>(head.size() - headers);
  super.virtio.checksumStart = 20;
  return super;
}

}  // namespace

std::size_t coalescibleRun(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t first, WriteCoalescing what) {
  return runOf(packets, first, what);
}

std::size_t coalescibleRun(std::span<const std::span<const std::uint8_t>> packets, std::size_t first, WriteCoalescing what) {
  return runOf(packets, first, what);
}

SuperHeader superHeader(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t first, std::size_t count) {
  return headerOf(packets, first, count);
}

SuperHeader superHeader(std::span<const std::span<const std::uint8_t>> packets, std::size_t first, std::size_t count) {
  return headerOf(packets, first, count);
}

}  // namespace kvr::platform::tunoffload
