// What the check of one new flow costs once its application is known: the
// running process matched against an excluded application's identity (its
// bundle's seal answered from the cache, its mappings, its trace), for a
// bundle of a few files and one of thousands.
//
//   identity_flow_check_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "extension/identity/application_identity.h"
#include "platform/codesign/validity_cache.h"
#include "tests/codesign/support/test_pki.h"

namespace {
namespace fs = std::filesystem;
using kvr::identity::ApplicationIdentity;

struct Fixture {
  kvr::testing::TempDir dir;
  kvr::testing::TestPki pki{dir.path()};
  kvr::testing::Signer team;
  Fixture() {
    auto root = pki.root("root");
    team = pki.leaf(root, "team", "ABCDE12345");
    pki.trust("", root.certificate);
    kvr::platform::codesign::setRecentChangeWindow(std::chrono::nanoseconds(0));
  }
  // A signed bundle with files more resources in folders of 100.
  std::string bundle(int files) {
    auto path = kvr::testing::makeBundle(dir.path(), "App" + std::to_string(files) + ".app", "Main");
    for (int i = 0; i < files; ++i) {
      auto folder = fs::path(path) / "Contents/Resources" / std::to_string(i / 100);
      fs::create_directories(folder);
      std::ofstream(folder / std::to_string(i)) << i;
    }
    kvr::testing::signBundle(path, team, "com.example.App", "Main");
    return path;
  }
};

Fixture& fixture() {
  static auto* f = new Fixture();
  return *f;
}

void BM_MatchesFlow(benchmark::State& state) {
  auto bundle = fixture().bundle(static_cast<int>(state.range(0)));
  auto identity = *ApplicationIdentity::fromApplicationURL(bundle);
  kvr::testing::ChildProcess child(bundle + "/Contents/MacOS/Main");
  auto token = child.auditToken();
  if (!identity.matchesFlow(token, "com.example.App")) {
    state.SkipWithError("no match");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(identity.matchesFlow(token, "com.example.App"));
}
BENCHMARK(BM_MatchesFlow)->Arg(0)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_CachedStaticValidity(benchmark::State& state) {
  auto bundle = fixture().bundle(static_cast<int>(state.range(0)) + 1);
  if (!kvr::platform::codesign::cachedStaticValidity(bundle)) {
    state.SkipWithError("not valid");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kvr::platform::codesign::cachedStaticValidity(bundle));
}
BENCHMARK(BM_CachedStaticValidity)->Arg(0)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
