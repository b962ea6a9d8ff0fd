// Re-arming a long idle timer the way the relay does on every read and
// write: cancel the pending one, post a new one. Reports the time per re-arm
// and the heap still in use after 1,000,000 of them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <memory>

#include "platform/dispatch/queue.h"

using namespace std::chrono_literals;

namespace {

std::size_t heapInUse() { return mallinfo2().uordblks; }

template <class Queue>
void reArmIdleTimer(benchmark::State& state) {
  Queue queue("bench.rearm");
  std::shared_ptr<kvr::platform::WorkItem> idle;
  std::array<char, 48> captured{};  // about what the relay's timer task holds
  const std::size_t before = heapInUse();
  for (auto _ : state) {
    if (idle) idle->cancel();
    idle = queue.asyncAfter(120s, [captured] { benchmark::DoNotOptimize(captured); });
  }
  state.counters["heap_bytes_after"] = static_cast<double>(heapInUse() - before);
  idle->cancel();
}

void BM_ReArmThreadQueue(benchmark::State& state) { reArmIdleTimer<kvr::platform::ThreadQueue>(state); }
void BM_ReArmManualQueue(benchmark::State& state) { reArmIdleTimer<kvr::platform::ManualQueue>(state); }

}  // namespace

BENCHMARK(BM_ReArmThreadQueue)->Iterations(1000000);
BENCHMARK(BM_ReArmManualQueue)->Iterations(1000000);

BENCHMARK_MAIN();
