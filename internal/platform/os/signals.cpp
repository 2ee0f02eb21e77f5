#include "internal/platform/os/signals.h"

#include <atomic>
#include <cassert>
#include <csignal>

namespace agent::platform {

namespace {

// A signal handler can reach no object but a global; this one points at
// the state of the one live SignalContext.
std::atomic<const Context*> gTarget{nullptr};

extern "C" void OnSignal(int) {
  if (const Context* ctx = gTarget.load()) ctx->Cancel();
}

void SetAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

std::expected<std::unique_ptr<SignalContext>, Error> SignalContext::New() {
  auto ctx = Context::NewWithCancel();
  if (!ctx) return std::unexpected(ctx.error());
  return std::unique_ptr<SignalContext>(new SignalContext(std::move(*ctx)));
}

SignalContext::SignalContext(Context ctx) : ctx_(std::move(ctx)) {
  // A second one would take the signals from the first, whose context
  // would then never be cancelled.
  [[maybe_unused]] const Context* previous = gTarget.exchange(&ctx_);
  assert(previous == nullptr && "a SignalContext while another is live");
  SetAction(&OnSignal);
}

SignalContext::~SignalContext() { Stop(); }

void SignalContext::Stop() {
  if (stopped_) return;
  stopped_ = true;
  ctx_.Cancel();
  // Signals that arrived while captured were consumed by the handler, so
  // restoring the default action cannot deliver a stale one.
  SetAction(SIG_DFL);
  [[maybe_unused]] const Context* captured = gTarget.exchange(nullptr);
  assert(captured == &ctx_);
}

}  // namespace agent::platform
