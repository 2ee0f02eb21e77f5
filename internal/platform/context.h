#pragma once
// Cancellation passed down explicitly. A Context is a cheap shared handle:
// copies see the same state. Cancelling wakes every waiter at once, since
// the state owns an eventfd that becomes readable on cancellation and can
// be polled beside other descriptors (an HTTP transfer, a ticker).

#include <memory>

namespace agent::platform {

class Context {
 public:
  // A context that is never cancelled (Background) or a new cancellable one.
  static Context Background();
  static Context WithCancel();

  // Marks the context cancelled and wakes its waiters. Idempotent, and
  // async-signal-safe, so a signal handler may call it.
  void Cancel() const;
  bool Cancelled() const;
  // A descriptor that polls readable once the context is cancelled; -1 for
  // Background, which never is.
  int Fd() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace agent::platform
