#include "internal/agent/run/flush.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "internal/agent/emit/redact.h"
#include "internal/platform/os/clock.h"
#include "internal/platform/os/file.h"

namespace agent::run {

Flusher::Flusher(const platform::Logger& log, std::shared_ptr<pipeline::Ring> ring,
                 int64_t batchMax, Backend backend)
    : log_(log),
      ring_(std::move(ring)),
      batchMax_(batchMax),
      backend_(std::move(backend)),
      body_(backend_.agentID) {
  if (backend_.client) target_ = emit::RedactedOrigin(backend_.client->BaseURL);
}

bool Flusher::Flush(const platform::Context& ctx) {
  std::vector<pipeline::Event>& events = events_;
  const int64_t first = ring_->PopBatch(batchMax_, events);
  if (events.empty()) return false;
  // Field by field: the error's buffer is kept for the next failure's
  // message, which is most often the same.
  last_.done = true;
  last_.ok = true;
  last_.at = platform::NowUTC();
  last_.n = static_cast<int64_t>(events.size());
  last_.error.clear();
  last_.refused = false;
  if (backend_.client) {
    Emit(ctx, events, first);
  } else {
    const std::size_t printed = PrintLocal(events);
    delivered_ += static_cast<int64_t>(printed);
    last_.n = static_cast<int64_t>(printed);
    if (printed < events.size()) {
      // Standard output took no more within its wait (a reader that
      // stalled, or none): the events not printed are pending again, for a
      // later flush, rather than counted as delivered.
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(printed));
      ring_->PutBack(std::move(events));
    }
  }
  events.clear();  // what was delivered is freed now, not at the next flush
  assert(AddsUp(Counts()));
  return true;
}

std::size_t Flusher::PrintLocal(const std::vector<pipeline::Event>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    line_.clear();
    AppendLocalLine(line_, events[i]);
    line_ += '\n';
    // The rest would only wait as long again.
    if (!platform::WriteAll(1, line_)) return i;
  }
  return events.size();
}

void Flusher::Emit(const platform::Context& ctx, std::vector<pipeline::Event>& events,
                   int64_t first) {
  // Sent at the flush's time, the one the status shows.
  const std::string& body = body_.Render(events, first, last_.at);
  const auto n = static_cast<int64_t>(events.size());
  if (auto err = backend_.client->Send(ctx, body)) {
    log_.LogError("emit batch", {{"error", err.Message()}, {"n", n}});
    last_.ok = false;
    last_.error = err.Message();
    // Put back all the same, as every failed batch is: the configuration
    // may be corrected, and a pending event is counted as such. What the
    // operator learns is that no flush will deliver it as things stand.
    last_.refused = err.Is(platform::ErrorKind::Refused);
    // Posted again later as it was rendered now.
    body_.Keep(ring_->PutBack(std::move(events)).at);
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
