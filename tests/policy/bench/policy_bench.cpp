// loadChinaList on the shipped list next to hashing the same bytes alone (the
// ratio shows what parsing adds to the digest), and excludingDNS of the whole
// list with 8 DNS servers that fall inside China ranges.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "extension/policy/route_policy.h"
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
