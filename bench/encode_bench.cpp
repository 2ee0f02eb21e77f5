// Batch encoding: what one flush that posts spends turning 50 events into
// the request body, beside nlohmann-json writing the same document.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bench/alloc_report.h"
#include "bench/events.h"
#include "internal/agent/run/wire.h"
#include "internal/platform/os/clock.h"

namespace agent::bench {

namespace {

using OrderedJSON = nlohmann::ordered_json;

// The same document as a tree, members in the order our encoder writes
// them, so both sides produce the same bytes.
OrderedJSON TreeOf(const platform::Time& sentAt, const std::vector<pipeline::Event>& events) {
  OrderedJSON list = OrderedJSON::array();
  for (const auto& e : events) {
    OrderedJSON labels = OrderedJSON::object();
    // The benchmark's events all have labels and raw members; SameDocument
    // checks that the tree matches what the encoder writes.
    if (e.Host.Labels) {
      for (const auto& [k, v] : *e.Host.Labels) labels[k] = v;
    }
    OrderedJSON raw = OrderedJSON::object();
    if (e.Raw) {
      for (const auto& [k, v] : *e.Raw) raw[k] = v.AsString();
    }
    list.push_back(OrderedJSON{
        {"host",
         {{"Hostname", e.Host.Hostname},
          {"InstanceID", e.Host.InstanceID},
          {"PublicIP", e.Host.PublicIP},
          {"OS", e.Host.OS},
          {"Labels", labels}}},
        {"raw", raw},
        {"severity", e.Severity},
        {"source", e.Source},
        {"time", platform::FormatRFC3339(e.Time)},
        {"type", e.Type},
    });
  }
  return OrderedJSON{
      {"agent_id", kAgentID}, {"sent_at", platform::FormatRFC3339(sentAt)}, {"events", list}};
}

// What Flusher::Emit does per flush of events popped for the first time:
// render each entry into a reused slot, then the body. The place given is
// one no batch was put back at.
const std::string& EncodeOurs(const std::vector<pipeline::Event>& events, run::PostBody& body,
                              const platform::Time& sentAt) {
  return body.Render(events, 0, sentAt);
}

void EncodeBatchOurs(benchmark::State& state) {
  const auto events = InventoryEvents(kBatchSize);
  const platform::Time sentAt = platform::NowUTC();
  run::PostBody body(kAgentID);
  std::size_t size = EncodeOurs(events, body, sentAt).size();  // warm the reused buffers
  const Allocs before = NewAllocs();
  for ([[maybe_unused]] auto _ : state) {
    const std::string& out = EncodeOurs(events, body, sentAt);
    benchmark::DoNotOptimize(out.data());
    size = out.size();
  }
  ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void EncodeBatchNlohmannDump(benchmark::State& state) {
  const auto events = InventoryEvents(kBatchSize);
  const OrderedJSON tree = TreeOf(platform::NowUTC(), events);
  std::string body;
  const Allocs before = NewAllocs();
  for ([[maybe_unused]] auto _ : state) {
    body = tree.dump();
    benchmark::DoNotOptimize(body.data());
  }
  ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// For scale only: building the tree from the events as well.
void EncodeBatchNlohmannBuildAndDump(benchmark::State& state) {
  const auto events = InventoryEvents(kBatchSize);
  const platform::Time sentAt = platform::NowUTC();
  std::string body;
  const Allocs before = NewAllocs();
  for ([[maybe_unused]] auto _ : state) {
    body = TreeOf(sentAt, events).dump();
    benchmark::DoNotOptimize(body.data());
  }
  ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Both sides must write the same bytes, or the comparison means nothing.
bool SameDocument() {
  const auto events = InventoryEvents(kBatchSize);
  const platform::Time sentAt = platform::NowUTC();
  run::PostBody body(kAgentID);
  return EncodeOurs(events, body, sentAt) == TreeOf(sentAt, events).dump();
}

}  // namespace

BENCHMARK(EncodeBatchOurs);
BENCHMARK(EncodeBatchNlohmannDump);
BENCHMARK(EncodeBatchNlohmannBuildAndDump);

}  // namespace agent::bench

int main(int argc, char** argv) {
  if (!agent::bench::SameDocument()) {
    std::fputs("encode bench: the two encoders disagree on the document\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
