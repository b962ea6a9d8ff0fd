// The TUN device's virtio-net header (IFF_VNET_HDR) both ways.
//
// Reads: with the device's offloads on (TUN_F_CSUM | TUN_F_TSO4, and
// TUN_F_USO4 | TUN_F_USO6 where the kernel has them), the kernel hands over
// TCP/IPv4 super-segments and UDP super-datagrams of up to 64 KiB behind
// one set of headers, and packets whose transport checksum it left to us.
// splitRead turns one read into the MTU-sized packets with their checksums
// complete that the kernel's own segmentation would have sent, so that the
// tunnel encrypts exactly what it would have encrypted without offloads.
//
// Writes: consecutive TCP/IPv4 segments of one flow are handed to the
// kernel as one super-segment, so its TCP receives one large buffer in
// place of one per segment; consecutive UDP/IPv4 datagrams of one flow, as
// one super-datagram where the kernel takes them (USO).
//
// The virtio header's 16-bit fields are in the host's order (a TUN device
// without TUNSETVNETLE/BE speaks the legacy, native layout).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ne/packet_pool.h"

namespace kvr::platform::tunoffload {

// struct virtio_net_hdr of <linux/virtio_net.h> (which C++ cannot include:
// it names a field "class").
struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;
};
inline constexpr std::size_t kVirtioHeaderSize = sizeof(VirtioHeader);
// Most segments put into one super-segment on writes.
inline constexpr std::size_t kMaxCoalesced = 64;

// Appends to `out` the packets of one read of the device (its virtio
// header, then a packet) and answers how many; nothing, with `out` as it
// was, when the read is refused. A packet without segmentation is passed on
// whole, its transport checksum completed where the header asks for it (at
// checksumStart + checksumOffset, over everything from checksumStart on). A
// TCP/IPv4 super-segment (with or without the ECN flag) becomes segments of
// the header's gsoSize, fewer bytes where header and segment would exceed
// `mtu`, in order: the IP header's length, ID (counting on from the
// first's) and checksum of each set, the sequence numbers counting on, CWR
// on the first segment only, FIN and PSH on the last only, and the TCP
// checksum computed. A UDP super-datagram over IPv4 or IPv6 becomes
// datagrams the same way: IP length (IPv4: ID and checksum too) and UDP
// length set, the UDP checksum computed (0 sent as 0xffff). The sizes in
// the packet's own headers decide, never the virtio header's headerLength.
// Refused: a read no longer than the header; a checksum position outside
// the packet; any other kind of segmentation (UDP fragmentation, TCP/IPv6);
// a super-segment that is not TCP in an unfragmented IPv4 packet, or a
// super-datagram not UDP right behind an unfragmented IPv4 or a plain IPv6
// header, that is not of exactly the read's length with room for its
// headers, carries no payload, has a gsoSize of 0, or whose headers leave
// no room under `mtu`.
std::optional<std::size_t> splitRead(std::span<const std::uint8_t> read, std::size_t mtu, std::vector<std::vector<std::uint8_t>>& out);
// The same into slots of a batch's pool, each packet with the protocol
// number of its IP version: refused as well, with `out` as it was, when a
// packet finds no slot.
std::optional<std::size_t> splitRead(std::span<const std::uint8_t> read, std::size_t mtu, PacketBatch& out);

// What may be coalesced on writes.
struct WriteCoalescing {
  bool tcp = true;
  bool udp = false;
};

// How many packets, from packets[first] on, continue one another in one
// flow and may reach the kernel as one super-segment or super-datagram of
// a kind that `what` allows (1: packets[first] goes alone). Coalesced are
// only IPv4 packets without options and fragments, with equal IP headers
// but for length, ID and checksum, valid IP and transport checksums, a
// payload in each, payloads of one size but for a shorter last one, at
// most kMaxCoalesced packets and 64 KiB in all; and of TCP: ACK with
// nothing but PSH besides and PSH only on the last, consecutive sequence
// numbers, equal ACK, window and urgent pointer, and no TCP options but
// timestamps (with NOP and end-of-options padding), equal in all; of UDP:
// a unicast destination, equal ports, the UDP length the packet's own.
std::size_t coalescibleRun(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t first, WriteCoalescing what = {});
std::size_t coalescibleRun(std::span<const std::span<const std::uint8_t>> packets, std::size_t first, WriteCoalescing what = {});

// The virtio header and the IP and transport headers of the super-segment
// (TCP) or super-datagram (UDP) of packets[first, first + count), a run
// found by coalescibleRun with count of at least 2; the packets' payloads
// follow these headers in order. The transport checksum is left to the
// kernel (the field holds the pseudo-header's sum).
struct SuperHeader {
  VirtioHeader virtio{};
  std::array<std::uint8_t, 120> headers{};
  std::size_t headerSize = 0;
};
SuperHeader superHeader(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t first, std::size_t count);
SuperHeader superHeader(std::span<const std::span<const std::uint8_t>> packets, std::size_t first, std::size_t count);

}  // namespace kvr::platform::tunoffload
