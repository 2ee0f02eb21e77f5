#include "bench/alloc_count.h"

#include <curl/curl.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace agent::bench {

namespace {

std::atomic<uint64_t> newCount{0};
std::atomic<uint64_t> newBytes{0};
std::atomic<uint64_t> curlCount{0};
std::atomic<uint64_t> curlBytes{0};

void* countedNew(std::size_t size) {
  newCount.fetch_add(1, std::memory_order_relaxed);
  newBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* countedAlignedNew(std::size_t size, std::align_val_t align) {
  newCount.fetch_add(1, std::memory_order_relaxed);
  newBytes.fetch_add(size, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

void countCurl(std::size_t size) {
  curlCount.fetch_add(1, std::memory_order_relaxed);
  curlBytes.fetch_add(size, std::memory_order_relaxed);
}

void* curlMalloc(std::size_t size) {
  countCurl(size);
  return std::malloc(size);
}

void curlFree(void* p) { std::free(p); }

void* curlRealloc(void* p, std::size_t size) {
  // A growing buffer costs what it grows by; a fresh one all of its size.
  const std::size_t before = p != nullptr ? malloc_usable_size(p) : 0;
  countCurl(size > before ? size - before : 0);
  return std::realloc(p, size);
}

char* curlStrdup(const char* s) {
  countCurl(std::strlen(s) + 1);
  return ::strdup(s);
}

void* curlCalloc(std::size_t n, std::size_t size) {
  countCurl(n * size);
  return std::calloc(n, size);
}

}  // namespace

Allocs NewAllocs() { return {newCount.load(), newBytes.load()}; }

Allocs CurlAllocs() { return {curlCount.load(), curlBytes.load()}; }

bool CountCurlAllocations() {
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, curlMalloc, curlFree, curlRealloc, curlStrdup,
                              curlCalloc) == CURLE_OK;
}

}  // namespace agent::bench

// The replaced global allocation functions.
void* operator new(std::size_t size) { return agent::bench::countedNew(size); }
void* operator new[](std::size_t size) { return agent::bench::countedNew(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return agent::bench::countedAlignedNew(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return agent::bench::countedAlignedNew(size, a);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return agent::bench::countedNew(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return agent::bench::countedNew(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
