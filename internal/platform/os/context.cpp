/*
 * Cancellation is a flag plus a latch in one shared state: Cancel sets the flag before the latch,
 * so a waiter woken through the descriptor already finds Cancelled true.
 */
#include "internal/platform/os/context.h"

#include <atomic>
#include <utility>

#include "internal/platform/os/latch.h"

namespace agent::platform {

struct Context::State {
  std::atomic<bool> cancelled{false};
  Latch done;
};

// The null state stands for never cancelled, so the methods test state_ before reaching through
// it.
Context Context::Background() { return Context(nullptr); }

std::expected<Context, Error> Context::NewWithCancel() {
  auto latch = Latch::New();
  if (!latch) return std::unexpected(latch.error());
  auto state = std::make_shared<State>();
  state->done = std::move(*latch);
  return Context(std::move(state));
}

Context Context::WithCancel() {
  auto state = std::make_shared<State>();
  if (auto latch = Latch::New()) state->done = std::move(*latch);
  return Context(std::move(state));
}

void Context::Cancel() const {
  if (!state_) return;
  // Only the first caller gets past the exchange, so repeated cancels never set the latch again.
  if (state_->cancelled.exchange(true)) return;
  state_->done.Set();
}

bool Context::Cancelled() const { return state_ && state_->cancelled.load(); }

Error Context::Err() const {
  if (!Cancelled()) return {};
  return Error("context canceled", ErrorKind::Cancelled);
}

int Context::Fd() const { return state_ ? state_->done.Fd() : -1; }

}  // namespace agent::platform
