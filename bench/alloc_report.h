#pragma once
// Reports the allocations a benchmark's loop made, per iteration.

#include <benchmark/benchmark.h>

#include "bench/alloc_count.h"

namespace agent::bench {

inline void ReportAllocs(benchmark::State& state, const Allocs& before) {
  const Allocs used = NewAllocs() - before;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(used.count), benchmark::Counter::kAvgIterations);
  state.counters["alloc_bytes"] =
      benchmark::Counter(static_cast<double>(used.bytes), benchmark::Counter::kAvgIterations);
}

}  // namespace agent::bench
