// Fuzzes the split of TUN reads (virtio header, then a packet the kernel or
// an application made): the first two bytes give the MTU, the third whether
// the IP length is set to the packet's own and the protocol to the one the
// header's segmentation takes (so that super-segments are found without a
// corpus), the rest is the read. Whatever comes, the split stays inside the read; a refused read adds
// nothing; a packet without segmentation comes out at its own length; every
// segment of a super-segment fits the MTU, carries valid IP and TCP
// checksums, and the segments' payloads are the read's in order; so do the
// datagrams of a UDP super-datagram.
#include <cstdint>
#include <cstring>
#include <memory>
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
  constexpr std::size_t v = tunoffload::kVirtioHeaderSize;
  if ((data[2] & 1) && bytes.size() >= v + 6) {
    // IPv4's total length, or IPv6's payload length.
    const bool v6 = (bytes[v] >> 4) == 6;
    const std::size_t length = bytes.size() - v - (v6 ? 40 : 0);
    bytes[v + (v6 ? 4 : 2)] = static_cast<std::uint8_t>(length >> 8);
    bytes[v + (v6 ? 5 : 3)] = static_cast<std::uint8_t>(length);
  }
  if ((data[2] & 2) && bytes.size() >= v + 10) {
    // The protocol that the header's kind of segmentation takes.
    const bool v6 = (bytes[v] >> 4) == 6;
    bytes[v + (v6 ? 6 : 9)] = (bytes[1] & 0x7f) == 5 ? 17 : 6;
  }
  const std::span<const std::uint8_t> read(bytes);
  std::vector<std::vector<std::uint8_t>> out(1, {7});
  const auto count = tunoffload::splitRead(read, mtu, out);
  // Into pool slots the split is the same, or refused whole where a packet
  // finds no slot (a slot holds 1,400 bytes; there are 16).
  static auto pool = std::make_shared<kvr::platform::PacketPool>(16, 1496, 32, 64);
  {
    kvr::platform::PacketBatch batch(pool);
    batch.adopt({7}, 2);
    const auto slotted = tunoffload::splitRead(read, mtu, batch);
    bool fits = count && *count <= pool->slots();
    for (std::size_t i = 1; fits && i < out.size(); ++i) fits = out[i].size() <= pool->capacity();
    check(slotted.has_value() == fits);
    check(batch.size() == (fits ? out.size() : 1));
    for (std::size_t i = 1; i < batch.size(); ++i)
      check(batch[i].size == out[i].size() && std::memcmp(batch[i].data, out[i].data(), out[i].size()) == 0);
  }
  check(pool->available() == pool->slots());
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
  const bool udp = (header.gsoType & 0x7f) == 5;
  // Segments of a TCP/IPv4 super-segment, datagrams of a UDP super-datagram.
  const bool v4 = (packet[0] >> 4) == 4;
  const std::size_t ip = v4 ? (packet[0] & 0x0f) * 4u : 40;
  const std::size_t headers = ip + (udp ? 8 : (packet[ip + 12] >> 4) * 4u);
  std::size_t offset = headers;
  for (std::size_t i = 1; i < out.size(); ++i) {
    const auto& p = out[i];
    check(p.size() > headers && p.size() <= mtu);
    const std::size_t l4 = p.size() - ip;
    if (v4) {
      check((static_cast<std::size_t>(p[2]) << 8 | p[3]) == p.size());
      check(fold(onesSum({p.data(), ip})) == 0xffff);
    } else {
      check((static_cast<std::size_t>(p[4]) << 8 | p[5]) == l4);
    }
    const std::uint32_t proto = udp ? 17 : 6;
    const std::uint32_t pseudo = v4 ? onesSum({p.data() + 12, 8}, proto + static_cast<std::uint32_t>(l4))
                                    : onesSum({p.data() + 8, 32}, proto + static_cast<std::uint32_t>(l4));
    check(fold(onesSum({p.data() + ip, l4}, pseudo)) == 0xffff);
    if (udp) check((static_cast<std::size_t>(p[ip + 4]) << 8 | p[ip + 5]) == l4);
    check(std::memcmp(p.data() + headers, packet.data() + offset, p.size() - headers) == 0);
    offset += p.size() - headers;
  }
  check(offset == packet.size());
  return 0;
}
