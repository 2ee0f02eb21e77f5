#pragma once
// A periodic ticker on the monotonic clock (a timerfd): the first tick one
// period after creation, at most one pending tick however many periods
// pass before it is taken.

#include <chrono>
#include <expected>
#include <memory>

#include "internal/platform/base/error.h"
#include "internal/platform/os/unique_fd.h"

namespace agent::platform {

class Ticker {
 public:
  // A ticker of `period` (a period of zero or less is one nanosecond), or
  // the OS's refusal of its timer.
  static std::expected<std::unique_ptr<Ticker>, Error> New(std::chrono::nanoseconds period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // A descriptor that polls readable while a tick is pending.
  int Fd() const { return fd_.Get(); }
  // Takes the pending tick, if any; returns whether there was one.
  bool Take();
  // Stops the ticker: no further ticks, the descriptor closed. Idempotent.
  void Stop();

 private:
  Ticker() = default;
  UniqueFd fd_;
};

}  // namespace agent::platform
