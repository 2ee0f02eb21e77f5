#pragma once
// A one-shot latch on an eventfd: once set, its descriptor polls readable
// for every waiter, for good, so that it can be polled beside other
// descriptors (an HTTP transfer, a ticker) and wakes all of them at once.
// Thread safety: Set() may be called from any thread, and from a signal
// handler; the rest is read-only.

#include <expected>

#include "internal/platform/base/error.h"
#include "internal/platform/os/unique_fd.h"

namespace agent::platform {

class Latch {
 public:
  // A latch, or the OS's refusal of its descriptor ("eventfd: <cause>").
  static std::expected<Latch, Error> New();

  // No descriptor: Set() does nothing and Fd() is -1.
  Latch() = default;

  // Makes the descriptor readable from now on. Idempotent and
  // async-signal-safe; errno is left as it was.
  void Set() const;
  // The descriptor to poll for POLLIN; -1 when there is none.
  int Fd() const { return fd_.Get(); }

 private:
  explicit Latch(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace agent::platform
