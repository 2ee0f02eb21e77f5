#pragma once
// Cancellation passed down explicitly. A Context is a cheap shared handle:
// copies see the same state. Cancelling wakes every waiter at once, since
// the state owns a latch (latch.h) that becomes readable on cancellation and can
// be polled beside other descriptors (an HTTP transfer, a ticker).
// Thread safety: safe from several threads, through one Context or its
// copies; Cancel() also from a signal handler.

#include <expected>
#include <memory>

#include "internal/platform/base/error.h"

namespace agent::platform {

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A new cancellable context, or the OS's refusal of its descriptor
  // ("eventfd: Too many open files"): a context that no poll could see
  // cancelled must not be handed out where a wait depends on it.
  static std::expected<Context, Error> NewWithCancel();
  // The same for callers that only test Cancelled(): when the descriptor is
  // refused, Cancel() still takes effect and Fd() is -1.
  static Context WithCancel();

  // Marks the context cancelled and wakes its waiters. Idempotent, and
  // async-signal-safe, so a signal handler may call it.
  void Cancel() const;
  bool Cancelled() const;
  // Empty while the context is not cancelled; once it is, "context
  // canceled", of ErrorKind::Cancelled.
  Error Err() const;
  // A descriptor that polls readable once the context is cancelled; -1 for
  // Background, which never is.
  int Fd() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace agent::platform
