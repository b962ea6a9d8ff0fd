// Fuzzes the coalescing of packets written to the TUN device: the first
// byte says what may be coalesced (bit 0 TCP, bit 1 UDP), then come packets,
// each as a control byte, a 16-bit length and that many bytes. The control
// byte may make a packet continue the one before it (its headers copied,
// the sequence number counted on; bit 2), set its IP and UDP lengths to its
// own (bit 0) and its checksums right (bit 1), so that runs are found
// without a corpus. Whatever comes, the runs cover the batch in order,
// each within the bounds; and a run, written as its super-segment or
// super-datagram and split again as the kernel segments it, gives back the
// packets that went in, with valid checksums (the IP IDs and checksums
// are the split's own).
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
using Packet = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::size_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

// The IP header's and the transport's length (TCP: with its options), as
// far as the packet holds them; 0 where it is no IPv4 TCP or UDP packet.
std::size_t headersOf(const Packet& p) {
  if (p.size() < 28 || p[0] != 0x45) return 0;
  if (p[9] == 17) return 28;
  if (p[9] != 6 || p.size() < 40) return 0;
  const std::size_t headers = 20 + (p[32] >> 4) * 4u;
  return headers >= 40 && headers <= p.size() ? headers : 0;
}

void fixLengths(Packet& p) {
  if (p.size() < 20 || p.size() > 65535) return;
  put16(&p[2], p.size());
  if (p.size() >= 28 && p[9] == 17) put16(&p[24], p.size() - 20);
}

void fixChecksums(Packet& p) {
  if (p.size() < 20) return;
  p[10] = p[11] = 0;
  put16(&p[10], static_cast<std::uint16_t>(~fold(onesSum({p.data(), 20}))));
  const std::size_t length = p.size() - 20, field = p[9] == 6 ? 36 : 26;
  if ((p[9] != 6 && p[9] != 17) || p.size() < field + 2) return;
  p[field] = p[field + 1] = 0;
  const std::uint16_t sum = static_cast<std::uint16_t>(~fold(onesSum({p.data() + 20, length}, onesSum({p.data() + 12, 8}, p[9] + static_cast<std::uint32_t>(length)))));
  put16(&p[field], sum == 0 && p[9] == 17 ? 0xffff : sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const tunoffload::WriteCoalescing what{(data[0] & 1) != 0, (data[0] & 2) != 0};
  std::vector<Packet> packets;
  for (std::size_t at = 1; at + 3 <= size && packets.size() < 200;) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(get16(data + at + 1), size - at - 3);
    Packet packet(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    if ((control & 4) && !packets.empty()) {
      // Headers of the packet before, the bytes read as the payload.
      const Packet& previous = packets.back();
      const std::size_t headers = headersOf(previous);
      if (headers > 0) {
        Packet next(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(headers));
        next.insert(next.end(), packet.begin(), packet.end());
        if (next[9] == 6) {
          const std::uint32_t seq = static_cast<std::uint32_t>(get16(&previous[24])) << 16 | get16(&previous[26]);
          const std::uint32_t following = seq + static_cast<std::uint32_t>(previous.size() - headers);
          put16(&next[24], following >> 16);
          put16(&next[26], following & 0xffff);
        }
        packet = std::move(next);
      }
    }
    if (control & 1) fixLengths(packet);
    if (control & 2) fixChecksums(packet);
    packets.push_back(std::move(packet));
  }
  check(tunoffload::coalescibleRun(packets, packets.size(), what) == 0);
  // The packets seen where they lie (as the tunnel writes opened ESP) are
  // coalesced exactly as the copies are.
  const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  for (std::size_t i = 0; i < packets.size();) {
    const std::size_t run = tunoffload::coalescibleRun(packets, i, what);
    check(tunoffload::coalescibleRun(views, i, what) == run);
    check(run >= 1 && run <= tunoffload::kMaxCoalesced && i + run <= packets.size());
    if (run == 1) {
      ++i;
      continue;
    }
    check(what.tcp || what.udp);
    const auto super = tunoffload::superHeader(packets, i, run);
    check(super.headerSize >= 28 && super.headerSize <= super.headers.size());
    const auto viewed = tunoffload::superHeader(views, i, run);
    check(std::memcmp(&viewed.virtio, &super.virtio, sizeof super.virtio) == 0 && viewed.headerSize == super.headerSize &&
          viewed.headers == super.headers);
    Packet read(tunoffload::kVirtioHeaderSize);
    std::memcpy(read.data(), &super.virtio, sizeof super.virtio);
    read.insert(read.end(), super.headers.begin(), super.headers.begin() + static_cast<std::ptrdiff_t>(super.headerSize));
    for (std::size_t k = i; k < i + run; ++k) {
      check(headersOf(packets[k]) == super.headerSize && packets[k].size() > super.headerSize);
      read.insert(read.end(), packets[k].begin() + static_cast<std::ptrdiff_t>(super.headerSize), packets[k].end());
    }
    check(read.size() - tunoffload::kVirtioHeaderSize <= 65535);
    std::vector<Packet> out;
    const auto split = tunoffload::splitRead(read, 65535, out);
    check(split && *split == run && out.size() == run);
    for (std::size_t k = 0; k < run; ++k) {
      Packet expected = packets[i + k], got = out[k];
      check(expected.size() == got.size());
      // Set afresh by the split: IP ID and checksums (a transport checksum
      // has two valid forms where it sums to zero; UDP's 0 means none).
      const std::size_t field = expected[9] == 6 ? 36 : 26;
      const std::size_t length = got.size() - 20;
      check(fold(onesSum({got.data(), 20})) == 0xffff);
      check(fold(onesSum({got.data() + 20, length}, onesSum({got.data() + 12, 8}, got[9] + static_cast<std::uint32_t>(length)))) == 0xffff);
      for (Packet* p : {&expected, &got}) {
        (*p)[4] = (*p)[5] = (*p)[10] = (*p)[11] = (*p)[field] = (*p)[field + 1] = 0;
      }
      check(expected == got);
    }
    i += run;
  }
  return 0;
}
