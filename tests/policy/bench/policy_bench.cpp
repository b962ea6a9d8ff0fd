// The China list load next to a bare SHA-256 of the same bytes: the digest
// has to be computed anyway, so the ratio shows what the rest of the load
// (parsing 5517 short lines) adds. BM_LoadVsHash runs both by turns in one
// loop, so that a busy machine slows both alike, and reports the ratios both
// for the load of the bytes and for the load as the tunnel provider does it
// (the resource read from the bundle, then loaded). Also excludingDNS of the
// whole list with 8 DNS servers that fall inside China ranges.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>

#include "extension/policy/route_policy.h"
#include "extension/policy/route_policy_internal.h"
#include "platform/bundle/bundle.h"

namespace {

const std::vector<std::uint8_t>& shipped() {
  static const std::vector<std::uint8_t> bytes = [] {
    auto file = kvr::platform::Bundle::main().pathForResource("china-ipv4", "txt");
    if (!file) std::abort();
    std::error_code error;
    auto b = kvr::platform::Bundle::contentsOf(*file, error);
    if (error) std::abort();
    return b;
  }();
  return bytes;
}

void BM_HashOnly(benchmark::State& state) {
  const auto& bytes = shipped();
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_HashOnly);

void BM_LoadChinaList(benchmark::State& state) {
  const auto& bytes = shipped();
  for (auto _ : state) {
    auto list = kvr::RoutePolicy::loadChinaList(bytes);
    if (!list.ok()) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadChinaList);

// The line rules alone (no digest), on the shipped bytes.
void BM_ParseRangeLines(benchmark::State& state) {
  const auto& bytes = shipped();
  for (auto _ : state) {
    auto list = kvr::RoutePolicy::detail::parseRangeLines(bytes, kvr::RoutePolicy::kChinaListRangeCount);
    if (!list.ok()) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ParseRangeLines);

// The tunnel provider's call: look the resource up, read it, load it.
void BM_LoadChinaListResource(benchmark::State& state) {
  const auto bundle = kvr::platform::Bundle::main();
  for (auto _ : state) {
    auto load = kvr::RoutePolicy::loadChinaListResource(bundle);
    if (load.missing || load.error != std::error_code() || load.ranges.empty()) std::abort();
    benchmark::DoNotOptimize(load);
  }
}
BENCHMARK(BM_LoadChinaListResource);

// Hash, load and resource load by turns; the counters are mean microseconds
// per call and the two ratios to the hash.
void BM_LoadVsHash(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& bytes = shipped();
  const auto bundle = kvr::platform::Bundle::main();
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  Clock::duration hash{}, load{}, resource{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    SHA256(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
    const auto t1 = Clock::now();
    auto list = kvr::RoutePolicy::loadChinaList(bytes);
    benchmark::DoNotOptimize(list);
    const auto t2 = Clock::now();
    auto fromBundle = kvr::RoutePolicy::loadChinaListResource(bundle);
    benchmark::DoNotOptimize(fromBundle);
    const auto t3 = Clock::now();
    if (!list.ok() || fromBundle.ranges.size() != kvr::RoutePolicy::kChinaListRangeCount) std::abort();
    hash += t1 - t0;
    load += t2 - t1;
    resource += t3 - t2;
  }
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["hash_us"] = us(hash);
  state.counters["load_us"] = us(load);
  state.counters["resource_us"] = us(resource);
  state.counters["load_per_hash"] = us(load) / us(hash);
  state.counters["resource_per_hash"] = us(resource) / us(hash);
}
BENCHMARK(BM_LoadVsHash);

void BM_ExcludingDNS8(benchmark::State& state) {
  auto list = kvr::RoutePolicy::loadChinaList(shipped());
  if (!list.ok()) std::abort();
  // One server inside each of 8 ranges spread over the list.
  std::vector<std::string> servers;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& r = (*list)[i * (list->size() / 8)];
    servers.push_back(kvr::RoutePolicy::formatIPv4(r.address + (r.prefix < 32 ? 1u : 0u)));
  }
  std::size_t out = 0;
  for (auto _ : state) {
    auto result = kvr::RoutePolicy::excludingDNS(*list, servers);
    if (!result.ok()) std::abort();
    out = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["ranges_out"] = static_cast<double>(out);
}
BENCHMARK(BM_ExcludingDNS8);

}  // namespace

BENCHMARK_MAIN();
