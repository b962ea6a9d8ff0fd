// Fuzzes the split of TUN reads (virtio header, then a packet the kernel or
// an application made): the first two bytes give the MTU, the third whether
// the IP length is set to the packet's own (so that super-segments are
// found without a corpus), the rest is the read. Whatever comes, the split stays inside the read; a refused read adds
// nothing; a packet without segmentation comes out at its own length; every
// segment of a super-segment fits the MTU, carries valid IP and TCP
// checksums, and the segments' payloads are the read's in order.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/checksum/internet_checksum.h"
#include "platform/ne/tun_offload.h"

namespace {

using kvr::platform::checksum::fold;
using kvr::platform::checksum::onesSum;
namespace tunoffload = kvr::platform::tunoffload;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 3 + 65535 + tunoffload::kVirtioHeaderSize) return 0;
  const std::size_t mtu = static_cast<std::size_t>(data[0]) << 8 | data[1];
  std::vector<std::uint8_t> bytes(data + 3, data + size);
  if ((data[2] & 1) && bytes.size() >= tunoffload::kVirtioHeaderSize + 4) {
    const std::size_t length = bytes.size() - tunoffload::kVirtioHeaderSize;
    bytes[tunoffload::kVirtioHeaderSize + 2] = static_cast<std::uint8_t>(length >> 8);
    bytes[tunoffload::kVirtioHeaderSize + 3] = static_cast<std::uint8_t>(length);
  }
  const std::span<const std::uint8_t> read(bytes);
  std::vector<std::vector<std::uint8_t>> out(1, {7});
  const auto count = tunoffload::splitRead(read, mtu, out);
  if (!count) {
    check(out.size() == 1 && out[0] == std::vector<std::uint8_t>{7});
    return 0;
  }
  check(*count >= 1 && out.size() == 1 + *count);
  tunoffload::VirtioHeader header;
  std::memcpy(&header, read.data(), sizeof header);
  const auto packet = read.subspan(tunoffload::kVirtioHeaderSize);
  if ((header.gsoType & 0x7f) == 0) {
    check(*count == 1 && out[1].size() == packet.size());
    return 0;
  }
  // Segments of a TCP/IPv4 super-segment.
  const std::size_t ihl = (packet[0] & 0x0f) * 4u, headers = ihl + (packet[ihl + 12] >> 4) * 4u;
  std::size_t offset = headers;
  for (std::size_t i = 1; i < out.size(); ++i) {
    const auto& p = out[i];
    check(p.size() > headers && p.size() <= mtu);
    check((static_cast<std::size_t>(p[2]) << 8 | p[3]) == p.size());
    check(fold(onesSum({p.data(), ihl})) == 0xffff);
    const std::uint32_t pseudo = onesSum({p.data() + 12, 8}, 6 + static_cast<std::uint32_t>(p.size() - ihl));
    check(fold(onesSum({p.data() + ihl, p.size() - ihl}, pseudo)) == 0xffff);
    check(std::memcmp(p.data() + headers, packet.data() + offset, p.size() - headers) == 0);
    offset += p.size() - headers;
  }
  check(offset == packet.size());
  return 0;
}
