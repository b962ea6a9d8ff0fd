// The cost of turning reads of the TUN device into packets: a 64 KiB
// TCP/IPv4 super-segment split into segments of a 1280-byte MTU, next to
// the same bytes read as plain packets (one copy each, nothing computed).
//   tun_offload_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/ne/tun_offload.h"

namespace {

using kvr::platform::tunoffload::kVirtioHeaderSize;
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

}  // namespace

BENCHMARK_MAIN();
