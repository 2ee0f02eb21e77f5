#pragma once
// SIGINT and SIGTERM as the cancellation of a context.

#include "internal/platform/context.h"

namespace agent::platform {

// From construction until Stop(), SIGINT and SIGTERM no longer end the
// process: the first one cancels Context(), later ones do nothing. Stop()
// cancels the context if no signal did and gives both signals back their
// default action; a signal that arrives while they are captured is consumed
// by the handler, so nothing is left pending to kill the process on restore.
// Only one may exist at a time.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Stop();

 private:
  Context ctx_;
  bool stopped_ = false;
};

}  // namespace agent::platform
