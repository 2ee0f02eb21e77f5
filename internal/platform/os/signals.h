#pragma once
// SIGINT and SIGTERM as the cancellation of a context.

#include <expected>
#include <memory>

#include "internal/platform/base/error.h"
#include "internal/platform/os/context.h"

namespace agent::platform {

// From construction until Stop(), SIGINT and SIGTERM no longer end the
// process: the first one cancels Context(), later ones do nothing. Stop()
// cancels the context if no signal did and gives both signals back their
// default action; a signal that arrives while they are captured is consumed
// by the handler, so nothing is left pending to kill the process on restore.
// Only one may exist at a time (asserted).
// Thread safety: Ctx() is shared as any Context is; Stop() and the
// destructor belong to the thread that made it.
class SignalContext {
 public:
  // Captures the signals, or returns why the context could not be made
  // (and leaves them at their default action).
  static std::expected<std::unique_ptr<SignalContext>, Error> New();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Stop();

 private:
  explicit SignalContext(Context ctx);
  Context ctx_;
  bool stopped_ = false;
};

}  // namespace agent::platform
