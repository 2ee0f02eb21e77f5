/*
 * Replaces the global operator new and delete with counting versions over malloc and free, and
 * hands libcurl callbacks that add to a second pair of counters. Requests are counted before they
 * are tried, so failed ones count too, and freeing subtracts nothing. A cost is therefore the
 * difference between two readings.
 */
#include "bench/alloc_count.h"

#include <curl/curl.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace agent::bench {

namespace {

// Constant-initialised, so allocations made by static constructors before main are counted too.
std::atomic<uint64_t> gNewCount{0};
std::atomic<uint64_t> gNewBytes{0};
std::atomic<uint64_t> gCurlCount{0};
std::atomic<uint64_t> gCurlBytes{0};

void* CountedNew(std::size_t size) {
  gNewCount.fetch_add(1, std::memory_order_relaxed);
  gNewBytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte; the byte counter still gets 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* CountedAlignedNew(std::size_t size, std::align_val_t align) {
  gNewCount.fetch_add(1, std::memory_order_relaxed);
  gNewBytes.fetch_add(size, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc is given a multiple of the alignment: 20 bytes at 16 become 35 / 16 * 16 = 32,
  // while 20 is what was counted.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

void CountCurl(std::size_t size) {
  gCurlCount.fetch_add(1, std::memory_order_relaxed);
  gCurlBytes.fetch_add(size, std::memory_order_relaxed);
}

void* CurlMalloc(std::size_t size) {
  CountCurl(size);
  return std::malloc(size);
}

void CurlFree(void* p) { std::free(p); }

void* CurlRealloc(void* p, std::size_t size) {
  // A growing buffer costs what it grows by; a fresh one all of its size.
  const std::size_t before = p != nullptr ? malloc_usable_size(p) : 0;
  // Growing a block with 24 usable bytes to 100 adds 76; shrinking adds 0, where the unsigned
  // difference would wrap. Either way the call itself counts.
  CountCurl(size > before ? size - before : 0);
  return std::realloc(p, size);
}

char* CurlStrdup(const char* s) {
  CountCurl(std::strlen(s) + 1);
  return ::strdup(s);
}

void* CurlCalloc(std::size_t n, std::size_t size) {
  CountCurl(n * size);
  return std::calloc(n, size);
}

}  // namespace

Allocs NewAllocs() { return {gNewCount.load(), gNewBytes.load()}; }

Allocs CurlAllocs() { return {gCurlCount.load(), gCurlBytes.load()}; }

bool CountCurlAllocations() {
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup,
                              CurlCalloc) == CURLE_OK;
}

}  // namespace agent::bench

// The replaced global allocation functions.
void* operator new(std::size_t size) { return agent::bench::CountedNew(size); }
void* operator new[](std::size_t size) { return agent::bench::CountedNew(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return agent::bench::CountedAlignedNew(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return agent::bench::CountedAlignedNew(size, a);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the process, so failure becomes null.
  try {
    return agent::bench::CountedNew(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return agent::bench::CountedNew(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// free also takes blocks from aligned_alloc, so the alignment is not needed.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
