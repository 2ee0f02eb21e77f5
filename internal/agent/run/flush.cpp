#include "internal/agent/run/flush.h"

#include <cassert>
#include <cstdint>
#include <utility>

#include "internal/agent/run/render.h"
#include "internal/platform/os/clock.h"
#include "internal/platform/os/file.h"

namespace agent::run {

Flusher::Flusher(const platform::Logger& log, std::shared_ptr<pipeline::Ring> ring,
                 int64_t batchMax, Backend backend)
    : log_(log), ring_(std::move(ring)), batchMax_(batchMax), backend_(std::move(backend)) {
  if (backend_.client) target_ = DeliveryTarget(backend_.client->BaseURL);
  batch_.AgentID = backend_.agentID;
}

bool Flusher::Flush(const platform::Context& ctx) {
  std::vector<pipeline::Event>& events = events_;
  ring_->PopBatch(batchMax_, events);
  if (events.empty()) return false;
  // Field by field: the error's buffer is kept for the next failure's
  // message, which is most often the same.
  last_.done = true;
  last_.ok = true;
  last_.at = platform::NowUTC();
  last_.n = static_cast<int64_t>(events.size());
  last_.error.clear();
  if (backend_.client) {
    Emit(ctx, events);
  } else {
    PrintLocal(events);
    delivered_ += last_.n;
  }
  events.clear();  // what was delivered is freed now, not at the next flush
  assert(AddsUp(Counts()));
  return true;
}

void Flusher::PrintLocal(const std::vector<pipeline::Event>& events) {
  for (const auto& e : events) {
    line_.clear();
    AppendLocalLine(line_, e);
    line_ += '\n';
    platform::WriteAll(1, line_);
  }
}

void Flusher::Emit(const platform::Context& ctx, std::vector<pipeline::Event>& events) {
  batch_.SentAt.clear();
  platform::AppendRFC3339(batch_.SentAt, last_.at);
  TakeEntries(events, batch_.Events);
  const auto n = static_cast<int64_t>(events.size());
  if (auto err = backend_.client->Send(ctx, batch_)) {
    log_.LogError("emit batch", {{"error", err.Message()}, {"n", n}});
    last_.ok = false;
    last_.error = err.Message();
    // Posted again later as it was rendered now.
    KeepEntries(batch_.Events, events);
    ring_->PutBack(std::move(events));
    return;
  }
  log_.LogInfo("emitted batch", {{"n", n}});
  delivered_ += n;
}

int64_t Flusher::Abandon() {
  const auto n = static_cast<int64_t>(ring_->PopBatch(INT64_MAX).size());
  lost_ += n;
  ended_ = true;
  assert(AddsUp(Counts()));
  return n;
}

EventCounts Flusher::Counts() const {
  const pipeline::Ring::Counts ring = ring_->Count();
  return {.made = ring.pushed,
          .delivered = delivered_,
          .dropped = ring.dropped,
          .lost = lost_,
          .pending = ring.held,
          .ended = ended_};
}

std::string Flusher::Status() const { return StatusText(target_, last_, Counts()); }

std::chrono::nanoseconds Flusher::PostLimit() const {
  return backend_.client ? backend_.client->TimeLimit() : std::chrono::nanoseconds::zero();
}

}  // namespace agent::run
