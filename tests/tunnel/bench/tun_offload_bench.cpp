// The cost of turning reads of the TUN device into packets: a 64 KiB
// TCP/IPv4 super-segment split into segments of a 1280-byte MTU, next to
// the same bytes read as plain packets (one copy each, nothing computed);
// and of finding the runs of a batch to be written that go to the device
// as one super-segment (TCP) or super-datagram (UDP), with their headers.
//   tun_offload_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/checksum/internet_checksum.h"
#include "platform/ne/tun_offload.h"

namespace {

using kvr::platform::tunoffload::coalescibleRun;
using kvr::platform::tunoffload::kVirtioHeaderSize;
using kvr::platform::tunoffload::superHeader;
using kvr::platform::tunoffload::splitRead;
using kvr::platform::tunoffload::VirtioHeader;

constexpr std::size_t kHeaders = 52, kSegment = 1228;

void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// A read as the kernel hands it over: virtio header, IPv4 (20) and TCP with
// timestamps (32), then the payload.
std::vector<std::uint8_t> superRead(std::size_t payload) {
  std::vector<std::uint8_t> read(kVirtioHeaderSize + kHeaders + payload);
  VirtioHeader header;
  header.flags = 1;
  header.gsoType = 1;
  header.gsoSize = kSegment;
  header.checksumStart = 20;
  header.checksumOffset = 16;
  std::memcpy(read.data(), &header, sizeof header);
  std::uint8_t* ip = read.data() + kVirtioHeaderSize;
  ip[0] = 0x45;
  put16(ip + 2, kHeaders + payload);
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = 6;
  ip[12] = 10;
  ip[16] = 10;
  ip[20 + 12] = 8 << 4;
  ip[20 + 13] = 0x10;
  for (std::size_t i = kHeaders; i < kHeaders + payload; ++i) ip[i] = static_cast<std::uint8_t>(i * 7);
  return read;
}

void BM_SplitSuperSegment(benchmark::State& state) {
  const auto read = superRead(65535 - kHeaders);
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t count = 0;
  for (auto _ : state) {
    packets.clear();
    count += splitRead(read, 1280, packets).value_or(0);
    benchmark::DoNotOptimize(packets.data());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (65535 - kHeaders)));
}
BENCHMARK(BM_SplitSuperSegment);

void BM_PlainReads(benchmark::State& state) {
  std::vector<std::uint8_t> read(kVirtioHeaderSize + 1280, 0x45);
  std::memset(read.data(), 0, kVirtioHeaderSize);
  const std::size_t perSuper = (65535 - kHeaders + kSegment - 1) / kSegment;
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t count = 0;
  for (auto _ : state) {
    packets.clear();
    for (std::size_t i = 0; i < perSuper; ++i) count += splitRead(read, 1280, packets).value_or(0);
    benchmark::DoNotOptimize(packets.data());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perSuper * kSegment));
}
BENCHMARK(BM_PlainReads);

// A batch of 1228-byte payloads in a row, as decrypted from the tunnel:
// TCP/IPv4 segments with timestamps or UDP/IPv4 datagrams of one flow,
// their checksums right.
std::vector<std::vector<std::uint8_t>> writeBatch(bool udp, std::size_t count) {
  using kvr::platform::checksum::fold;
  using kvr::platform::checksum::onesSum;
  std::vector<std::vector<std::uint8_t>> packets;
  const std::size_t headers = udp ? 28 : kHeaders;
  for (std::size_t n = 0; n < count; ++n) {
    std::vector<std::uint8_t> p(headers + kSegment);
    p[0] = 0x45;
    put16(&p[2], p.size());
    put16(&p[4], n);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = udp ? 17 : 6;
    p[12] = 10;
    p[16] = 10;
    p[19] = 2;
    put16(&p[20], 443);
    put16(&p[22], 40000);
    if (udp) {
      put16(&p[24], p.size() - 20);
    } else {
      const std::uint32_t seq = static_cast<std::uint32_t>(n * kSegment);
      put16(&p[24], seq >> 16);
      put16(&p[26], seq & 0xffff);
      p[32] = 8 << 4;
      p[33] = 0x10;
      put16(&p[34], 500);
      const std::uint8_t timestamps[12] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
      std::memcpy(&p[40], timestamps, sizeof timestamps);
    }
    for (std::size_t i = headers; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + n);
    put16(&p[10], static_cast<std::uint16_t>(~fold(onesSum({p.data(), 20}))));
    const std::size_t field = udp ? 26 : 36, length = p.size() - 20;
    put16(&p[field], static_cast<std::uint16_t>(~fold(onesSum({p.data() + 20, length}, onesSum({p.data() + 12, 8}, p[9] + static_cast<std::uint32_t>(length))))));
    packets.push_back(std::move(p));
  }
  return packets;
}

// A batch of 64 packets, as runs with their headers.
void BM_CoalesceWrites(benchmark::State& state) {
  const bool udp = state.range(0) != 0;
  const auto packets = writeBatch(udp, 64);
  std::size_t runs = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < packets.size();) {
      const std::size_t run = coalescibleRun(packets, i, {true, true});
      if (run > 1) benchmark::DoNotOptimize(superHeader(packets, i, run));
      i += run;
      ++runs;
    }
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations() * packets.size()), benchmark::Counter::kIsRate);
  state.counters["runs/batch"] = static_cast<double>(runs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets.size() * kSegment));
}
BENCHMARK(BM_CoalesceWrites)->ArgName("udp")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
