// Scan of 500 signed bundles: every bundle costs a strict validation of its
// whole signature. Reports bundles per second.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <string>

#include "host/applications/application_list.h"
#include "tests/applications/application_fixture.h"

namespace {

// Spreads count bundles over ten Group folders (i % 10, so 50 each for 500), one level below the
// root, inside the scan's depth.
void BM_ScanSignedBundles(benchmark::State& state) {
  kvr::testing::ApplicationFixture fixture;
  kvr::testing::TempDir top;
  const std::string root = top.path() + "/Applications";
  const int count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    fixture.copy(root + "/Group " + std::to_string(i % 10), "App " + std::to_string(i) + ".app");
  }
  for (auto _ : state) {
    const auto list = kvr::host::listInstalledApplications({root});
    // A short listing ends the run with an error instead of timing a scan that left bundles out.
    if (static_cast<int>(list.size()) != count) {
      state.SkipWithError("not every bundle was listed");
      break;
    }
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
  // With UseRealTime the rate is bundles per second of wall time across all iterations.
  state.counters["bundles/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanSignedBundles)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A Qt application object exists for the whole run, before any benchmark is set up.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
