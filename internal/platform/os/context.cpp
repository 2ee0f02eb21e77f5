#include "internal/platform/os/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace agent::platform {

struct Context::State {
  std::atomic<bool> cancelled{false};
  int fd = -1;

  State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Context Context::Background() { return Context(nullptr); }

std::expected<Context, Error> Context::NewWithCancel() {
  auto state = std::make_shared<State>();
  if (state->fd < 0) return std::unexpected(Error::FromErrno("eventfd", errno));
  return Context(std::move(state));
}

Context Context::WithCancel() { return Context(std::make_shared<State>()); }

void Context::Cancel() const {
  if (!state_) return;
  if (state_->cancelled.exchange(true)) return;
  // The counter is never read back, so the descriptor stays readable for
  // every waiter from now on. write(2) is async-signal-safe.
  const uint64_t one = 1;
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(state_->fd, &one, sizeof one);
  errno = saved;
}

bool Context::Cancelled() const { return state_ && state_->cancelled.load(); }

int Context::Fd() const { return state_ ? state_->fd : -1; }

}  // namespace agent::platform
