#pragma once
// A counting allocator for the benchmarks: every executable that links
// alloc_count.cpp has its global operator new and delete replaced by ones
// that count calls and bytes, so a figure can say what one operation costs
// in allocations. C allocations (libcurl's) are counted separately, through
// the hooks libcurl offers; see CountCurlAllocations.

#include <cstdint>

namespace agent::bench {

struct Allocs {
  uint64_t count = 0;
  uint64_t bytes = 0;

  Allocs operator-(const Allocs& earlier) const {
    return {count - earlier.count, bytes - earlier.bytes};
  }
  Allocs operator+(const Allocs& more) const { return {count + more.count, bytes + more.bytes}; }
};

// C++ allocations (operator new) since the process started.
Allocs NewAllocs();
// libcurl's allocations since CountCurlAllocations was called.
Allocs CurlAllocs();
// Initialises libcurl with counting memory callbacks. Must come before
// anything else initialises libcurl; returns false if it could not.
bool CountCurlAllocations();

}  // namespace agent::bench
