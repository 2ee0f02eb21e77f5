#include "internal/platform/os/latch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace agent::platform {

std::expected<Latch, Error> Latch::New() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::FromErrno("eventfd", errno));
  return Latch(fd);
}

void Latch::Set() const {
  const int fd = fd_.Get();
  if (fd < 0) return;
  // The counter is never read back, so the descriptor stays readable for
  // every waiter; write(2) is async-signal-safe, and a signal handler's
  // caller must find errno as it left it.
  const uint64_t one = 1;
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  errno = saved;
}

}  // namespace agent::platform
