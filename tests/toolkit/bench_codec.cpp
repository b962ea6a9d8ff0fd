// Encode and decode of the channel's typical answers: a tunnel-state map and
// the largest one, a list of 4096 application entries.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/toolkit/standard_codec.h"

namespace {

using namespace kvr::toolkit;

// Builds the small two-entry map used as the tunnel-state answer. Each benchmark function builds
// its value once, before its timed loop starts.
EncodableValue tunnelState() {
  return EncodableMap{{"state", "connected"}, {"server", "123.vpn.kelvora.example"}};
}

EncodableValue applicationList() {
  EncodableList apps;
  // Reserving all 4096 slots up front keeps reallocation out of the list's construction.
  apps.reserve(4096);
  for (int i = 0; i < 4096; ++i) {
    const std::string n = std::to_string(i);
    // Each id is 400 'A's plus the index, so every entry is large and distinct. The name holds
    // non-ASCII text, so the encoder also handles multi-byte UTF-8.
    apps.push_back(EncodableMap{{"id", "mac1:" + std::string(400, 'A') + n},
                                {"name", "응용 프로그램 " + n},
                                {"path", "/Applications/Application " + n + ".app"}});
  }
  return apps;
}

void encode(benchmark::State& state, const EncodableValue& value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration encodes the whole success envelope afresh. `bytes` keeps the size of the last
    // reply for the byte counters below.
    Bytes out = StandardMethodCodec::encodeSuccessEnvelope(value);
    bytes = out.size();
    // Passing the data pointer to DoNotOptimize keeps the compiler from dropping the encode whose
    // result is otherwise unused.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Throughput is iterations times reply size. For example, 1000 iterations of a 200-byte reply
  // count as 200000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void decode(benchmark::State& state, const EncodableValue& value) {
  // The input is encoded once, outside the loop, so only decodeEnvelope is timed.
  const Bytes in = StandardMethodCodec::encodeSuccessEnvelope(value);
  for (auto _ : state) {
    MethodResponse r = StandardMethodCodec::decodeEnvelope(in);
    // A reply that does not decode as success marks the run as failed rather than reporting a
    // timing for a broken decode.
    if (!r.isSuccess()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_EncodeTunnelState(benchmark::State& s) { encode(s, tunnelState()); }
void BM_DecodeTunnelState(benchmark::State& s) { decode(s, tunnelState()); }
void BM_EncodeApplicationList4096(benchmark::State& s) { encode(s, applicationList()); }
void BM_DecodeApplicationList4096(benchmark::State& s) { decode(s, applicationList()); }

BENCHMARK(BM_EncodeTunnelState);
BENCHMARK(BM_DecodeTunnelState);
// The 4096-entry list takes long enough per iteration that milliseconds read better than the
// default unit.
BENCHMARK(BM_EncodeApplicationList4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeApplicationList4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
