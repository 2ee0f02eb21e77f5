// Posting through the real events client against a local backend.
//
//   bench_post send URL N    N posts of one 50-event batch through Send
//   bench_post flush URL N   N flushes, each posting 50 events from the ring
//   bench_post body FILE     writes the body of one such batch, for the peers
//   bench_post first URL     one post each by two clients made in turn: the
//                            CPU time of the first (the process's first TLS
//                            context, its roots and handshake) and of the
//                            second (a later context)
//
// "send" and "flush" print the rate and what each one allocated, counted
// by the replaced operator new and by libcurl's memory callbacks.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/alloc_count.h"
#include "bench/events.h"
#include "internal/agent/config/config.h"
#include "internal/agent/run/flush.h"
#include "internal/platform/os/context.h"

namespace agent::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "tok_benchmark_not_a_secret";
constexpr std::chrono::seconds kTimeLimit{10};

struct Totals {
  long rounds = 0;
  long failures = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // user and system, every thread
  Allocs cxx;
  Allocs curl;
};

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void Print(const char* what, const Totals& t) {
  const double n = static_cast<double>(t.rounds);
  std::printf(
      "%s rounds %ld failures %ld seconds %.3f per_second %.1f cpu_us_per_post %.2f "
      "new_allocs %.1f new_bytes %.0f curl_allocs %.1f curl_bytes %.0f\n",
      what, t.rounds, t.failures, t.seconds, n / t.seconds, t.cpuSeconds * 1e6 / n,
      static_cast<double>(t.cxx.count) / n, static_cast<double>(t.cxx.bytes) / n,
      static_cast<double>(t.curl.count) / n, static_cast<double>(t.curl.bytes) / n);
}

std::unique_ptr<emit::Client> ClientFor(const std::string& baseURL) {
  return emit::NewClient(baseURL, "/v1/agent/events", kToken, kTimeLimit);
}

int Send(const std::string& baseURL, long rounds) {
  auto client = ClientFor(baseURL);
  const std::string body = BodyOf(InventoryEvents(kBatchSize));
  const auto ctx = platform::Context::Background();
  // The first post opens the connection; the steady state reuses it.
  if (client->Send(ctx, body)) {
    std::fputs("bench_post: first post failed\n", stderr);
    return 1;
  }
  Totals t{rounds, 0, 0, 0, {}, {}};
  const Allocs cxx = NewAllocs();
  const Allocs curl = CurlAllocs();
  const auto start = Clock::now();
  const double cpu = CPUSeconds();
  for (long i = 0; i < rounds; ++i) {
    if (client->Send(ctx, body)) ++t.failures;
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpuSeconds = CPUSeconds() - cpu;
  t.cxx = NewAllocs() - cxx;
  t.curl = CurlAllocs() - curl;
  Print("send", t);
  return t.failures == 0 ? 0 : 1;
}

int Flush(const std::string& baseURL, long rounds) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const platform::Logger log(devNull);
  const config::Config cfg = config::Default();
  auto ring = pipeline::NewRing(cfg.Pipeline.RingMaxEvents);
  run::Flusher flusher(log, ring, cfg.Pipeline.BatchMaxEvents,
                       run::Backend{kAgentID, ClientFor(baseURL)});
  const auto events = InventoryEvents(kBatchSize);
  const auto ctx = platform::Context::Background();

  Totals t{rounds, 0, 0, 0, {}, {}};
  for (long i = -1; i < rounds; ++i) {  // round -1 warms the connection and buffers
    for (const auto& e : events) ring->Push(e);
    const Allocs cxx = NewAllocs();
    const Allocs curl = CurlAllocs();
    const auto start = Clock::now();
    const double cpu = CPUSeconds();
    flusher.Flush(ctx);
    if (i < 0) continue;
    t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    t.cpuSeconds += CPUSeconds() - cpu;
    t.cxx = t.cxx + (NewAllocs() - cxx);
    t.curl = t.curl + (CurlAllocs() - curl);
    if (ring->Len() != 0) {  // a failed post pushed the events back
      ++t.failures;
      ring->PopBatch(ring->Len());
    }
  }
  Print("flush", t);
  ::close(devNull);
  return t.failures == 0 ? 0 : 1;
}

int First(const std::string& baseURL) {
  const std::string body = BodyOf(InventoryEvents(kBatchSize));
  const auto ctx = platform::Context::Background();
  double us[2] = {0, 0};
  for (double& spent : us) {
    const double cpu = CPUSeconds();
    auto client = ClientFor(baseURL);
    if (client->Send(ctx, body)) {
      std::fputs("bench_post: a post failed\n", stderr);
      return 1;
    }
    spent = (CPUSeconds() - cpu) * 1e6;
  }
  std::printf("first cpu_us %.0f later_cpu_us %.0f\n", us[0], us[1]);
  return 0;
}

int Body(const char* path) {
  const std::string body = BodyOf(InventoryEvents(kBatchSize));
  std::ofstream(path, std::ios::binary) << body;
  return 0;
}

}  // namespace

}  // namespace agent::bench

int main(int argc, char** argv) {
  using namespace agent::bench;
  if (!CountCurlAllocations()) {
    std::fputs("bench_post: could not initialise libcurl\n", stderr);
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "body") == 0) return Body(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "first") == 0) return First(argv[2]);
  const long rounds = argc == 4 ? std::atol(argv[3]) : 0;
  if (rounds > 0 && std::strcmp(argv[1], "send") == 0) return Send(argv[2], rounds);
  if (rounds > 0 && std::strcmp(argv[1], "flush") == 0) return Flush(argv[2], rounds);
  std::fputs(
      "usage: bench_post send|flush BASE_URL ROUNDS | bench_post first BASE_URL | "
      "bench_post body FILE\n",
      stderr);
  return 2;
}
