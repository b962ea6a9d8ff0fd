// Writes of TCP/IPv4 segments to a TUN device opened with a virtio-net
// header (IFF_VNET_HDR): consecutive segments of one flow are handed to the
// kernel as one super-segment (up to 64 KiB behind one IP and TCP header,
// the kernel's own segmentation offload), so its TCP receives one large
// buffer in place of one per segment. The device's own offloads stay off:
// every read is one plain packet behind a header with nothing offloaded.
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

// The packet of one read of the device (its virtio header, then the
// packet); nothing when the header asks for a checksum or a segmentation
// (the device's offloads are off: the kernel sends neither).
std::optional<std::span<const std::uint8_t>> plainPacket(std::span<const std::uint8_t> read);

// How many packets, from packets[first] on, are plain TCP/IPv4 segments of
// one flow that continue one another and may reach the kernel as one
// super-segment (1: packets[first] goes alone). Coalesced are only: no IP
// options and no fragments, equal IP headers but for length, ID and
// checksum, valid IP and TCP checksums, payload in each, ACK with nothing
// but PSH besides and PSH only on the last, consecutive sequence numbers,
// equal ACK, window, urgent pointer and TCP options, payloads of one size
// but for a shorter last one, and at most 64 KiB in all.
std::size_t coalescibleRun(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t first);

// The virtio header and the IP and TCP headers of the super-segment of
// packets[first, first + count), a run found by coalescibleRun with count of
// at least 2; the packets' payloads follow these headers in order.
struct SuperHeader {
  VirtioHeader virtio{};
  std::array<std::uint8_t, 120> headers{};
  std::size_t headerSize = 0;
};
SuperHeader superHeader(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t first, std::size_t count);

}  // namespace kvr::platform::tunoffload
