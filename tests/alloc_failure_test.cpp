// Running out of memory while reading outside input is an error value,
// never an exception out of the reader nor an abort: every allocation of a
// decode is made to fail in turn, one at a time, as a large allocation
// fails while small ones still succeed.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "internal/agent/config/config.h"
#include "internal/agent/config/decode.h"
#include "internal/agent/identity/identity.h"
#include "internal/platform/json/read.h"
#include "tests/support/support.h"

namespace {
// The number of allocations to let through before one fails; -1: none fails.
std::atomic<long> gAllocationsBeforeFailure{-1};
}  // namespace

void* operator new(std::size_t size) {
  long left = gAllocationsBeforeFailure.load();
  while (left >= 0 && !gAllocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form too, or a sanitizer's own would allocate what the
// replaced operator delete below frees (GoogleTest 1.16, Debian 13, makes
// its test objects with it).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// The compiler cannot see that the replaced operator new above is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Nor can the static analyser: it takes the delete expression that calls a
// replacement as the release, and the free() inside as a second one.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete)
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// NOLINTEND(clang-analyzer-cplusplus.NewDelete)
#pragma GCC diagnostic pop

namespace agent {
namespace {

// The defaults, built with no allocation failing: the reads under test
// start from them.
config::Config Defaults() {
  const long saved = gAllocationsBeforeFailure.exchange(-1);
  config::Config cfg = config::Default();
  gAllocationsBeforeFailure = saved;
  return cfg;
}

// Runs `read` with its n-th allocation failing, for every n until a run
// needs no more allocations than it is allowed. Each run must succeed or
// fail with a message that ends in "out of memory"; returns the runs made.
long SweepAllocationFailures(const std::function<platform::Error()>& read) {
  for (long n = 0; n < 1'000'000; ++n) {
    gAllocationsBeforeFailure = n;
    const platform::Error err = read();
    const bool failed = gAllocationsBeforeFailure.exchange(-1) < 0;
    if (!failed) {
      EXPECT_FALSE(err) << err.Message();
      return n;
    }
    if (err) {
      EXPECT_TRUE(err.Message().ends_with("out of memory") ||
                  err.Message().ends_with(std::strerror(ENOMEM)))
          << "allocation " << n << ": " << err.Message();
    }
  }
  ADD_FAILURE() << "no run got through";
  return 0;
}

constexpr std::string_view kJSON =
    R"({"api":{"base_url":"https://b","timeout_sec":3},"host":{"labels":{"a":"b"}},)"
    R"("commands":{"executors":["x","y"]},"unknown":[1,2.5,"\u00e9",{"k":null}],"n":1e400})";
constexpr std::string_view kYAML =
    "api:\n  base_url: https://b\n  timeout_sec: 3\nhost:\n  labels: &l {a: b}\n"
    "commands:\n  executors: [x, y]\n  enabled: yes\nunknown: *l\n";

TEST(AllocationFailure, DecodingIsAnErrorValue) {
  testing::TempDir dir;
  const std::string jsonPath = dir.Write("agent.json", std::string(kJSON));
  const std::string yamlPath = dir.Write("agent.yaml", std::string(kYAML));
  const identity::Store store{dir.Write("agent.cred", R"({"agent_id":"a1","token":"t1"})")};
  const std::function<platform::Error()> reads[] = {
      [] {
        config::Config cfg = Defaults();
        return config::decodeJSON(kJSON, cfg);
      },
      [] {
        config::Config cfg = Defaults();
        return config::decodeYAML(kYAML, cfg);
      },
      [&] { return config::LoadFile(jsonPath).second; },
      [&] { return config::LoadFile(yamlPath).second; },
      [&] {
        auto cred = store.Load();
        return cred ? platform::Error() : cred.error();
      },
      [] {
        auto v = platform::json::Parse(kJSON);
        return v ? platform::Error() : v.error();
      },
  };
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(SweepAllocationFailures(reads[i]), 0);
  }
}

}  // namespace
}  // namespace agent
