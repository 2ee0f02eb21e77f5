#include "internal/platform/os/ticker.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace agent::platform {

namespace {
timespec ToTimespec(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}
}  // namespace

std::expected<std::unique_ptr<Ticker>, Error> Ticker::New(std::chrono::nanoseconds period) {
  std::unique_ptr<Ticker> ticker(new Ticker());
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::FromErrno("timerfd_create", errno));
  ticker->fd_ = UniqueFd(fd);
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
  const timespec ts = ToTimespec(period);
  const itimerspec schedule{ts, ts};  // first expiry one period from now, then every period
  if (::timerfd_settime(fd, 0, &schedule, nullptr) != 0) {
    return std::unexpected(Error::FromErrno("timerfd_settime", errno));
  }
  return ticker;
}

bool Ticker::Take() {
  const int fd = fd_.Get();
  if (fd < 0) return false;
  // The kernel counts expirations; reading resets the count, so however
  // many periods passed, the caller sees one tick.
  uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(fd, &expirations, sizeof expirations);
    if (n == sizeof expirations) return expirations > 0;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void Ticker::Stop() { fd_.Reset(); }

}  // namespace agent::platform
