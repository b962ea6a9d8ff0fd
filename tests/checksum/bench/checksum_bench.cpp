// The one's complement sum against the loop it replaced (32-bit native
// words added into a 64-bit sum, kept here only as the baseline), for a
// header, an MTU-sized packet and a 64 KiB super-segment, at an aligned and
// at an odd start.
//   build/normal/tests/checksum/checksum_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/checksum/internet_checksum.h"

namespace {

// Not inlined, as the library's sum is not: the same call for both.
[[gnu::noinline]] std::uint32_t baselineSum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  std::uint64_t sum = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    sum += static_cast<std::uint64_t>(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 4;
    n -= 4;
  }
  while (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, last, sizeof w);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return initial + ntohs(static_cast<std::uint16_t>(sum));
}

template <std::uint32_t (*Sum)(std::span<const std::uint8_t>, std::uint32_t)>
void sum(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto offset = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> bytes(length + offset);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::span<const std::uint8_t> data{bytes.data() + offset, length};
  if (Sum(data, 0) != kvr::platform::checksum::onesSum(data, 0)) {
    state.SkipWithError("the sums differ");
    return;
  }
  for (auto _ : state) {
    auto* p = bytes.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(Sum({p + offset, length}, 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void onesSumNow(benchmark::State& state) { sum<kvr::platform::checksum::onesSum>(state); }
void onesSumBaseline(benchmark::State& state) { sum<baselineSum>(state); }

void lengths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "offset"});
  for (int length : {20, 40, 1280, 65535})
    for (int offset : {0, 1}) b->Args({length, offset});
}

}  // namespace

BENCHMARK(onesSumBaseline)->Apply(lengths);
BENCHMARK(onesSumNow)->Apply(lengths);

BENCHMARK_MAIN();
