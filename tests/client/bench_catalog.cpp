// Parse and validation of a maximal server catalog: 500 servers with Hangul
// names, padded to exactly the 131072-byte limit of the fetch.
#include <benchmark/benchmark.h>

#include <kelvora/build_settings.h>

#include <stdexcept>
#include <string>

#include "client/client.h"

namespace {

std::string maximalCatalog() {
  std::string doc = "{\"version\":1,\"servers\":[";
  for (int i = 0; i < 500; ++i) {
    const std::string number = std::to_string(999999 - i * 7);
    // 63 UTF-16 units: an emoji, a space and 60 Hangul syllables (as many as
    // 500 servers leave room for under the byte limit).
    const std::string syllables = "가나다라마바사";
    std::string name = "😀 ";
    for (int k = 0; k < 60; ++k) {
      name += syllables.substr(static_cast<std::size_t>(k % 7) * 3, 3);
    }
    doc += std::string(i ? "," : "") + "{\"number\":" + number + ",\"name\":\"" + name + "\",\"hostname\":\"" +
           number + "." KVR_VPN_DOMAIN "\"}";
  }
  doc += "]}";
  if (doc.size() > static_cast<std::size_t>(kvr::client::kMaxCatalogBytes)) {
    throw std::logic_error("catalog over the limit");
  }
  doc.append(static_cast<std::size_t>(kvr::client::kMaxCatalogBytes) - doc.size(), ' ');
  return doc;
}

void BM_ParseMaximalCatalog(benchmark::State& state) {
  const std::string doc = maximalCatalog();
  for (auto _ : state) {
    auto servers = kvr::client::ServerCatalog::parse(doc);
    if (servers.size() != 500) {
      state.SkipWithError("wrong server count");
      break;
    }
    benchmark::DoNotOptimize(servers);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseMaximalCatalog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
