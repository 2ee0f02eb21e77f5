// The ring: pushing a batch of events and popping it again, beside the
// cheapest thing that could hold them, a plain copy into a vector.

#include <benchmark/benchmark.h>

#include "bench/alloc_report.h"
#include "bench/events.h"
#include "internal/agent/pipeline/ring.h"

namespace agent::bench {

namespace {

void RingPushPopBatch(benchmark::State& state) {
  const auto events = InventoryEvents(kBatchSize);
  // The default bound; the ring's slots are grown once, as in a live agent.
  auto ring = pipeline::NewRing(4096);
  for (const auto& e : events) ring->Push(e);
  benchmark::DoNotOptimize(ring->PopBatch(kBatchSize));
  const Allocs before = NewAllocs();
  for ([[maybe_unused]] auto _ : state) {
    for (const auto& e : events) ring->Push(e);
    auto batch = ring->PopBatch(kBatchSize);
    benchmark::DoNotOptimize(batch.data());
  }
  ReportAllocs(state, before);
}

void CopyIntoVector(benchmark::State& state) {
  const auto events = InventoryEvents(kBatchSize);
  const Allocs before = NewAllocs();
  for ([[maybe_unused]] auto _ : state) {
    std::vector<pipeline::Event> batch(events.begin(), events.end());
    benchmark::DoNotOptimize(batch.data());
  }
  ReportAllocs(state, before);
}

}  // namespace

BENCHMARK(RingPushPopBatch);
BENCHMARK(CopyIntoVector);

}  // namespace agent::bench

BENCHMARK_MAIN();
