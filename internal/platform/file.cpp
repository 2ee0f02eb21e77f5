/*
 * Reads a file into a string until read reports its end, and turns a failed open or read into an
 * error that carries errno.
 */
#include "internal/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace agent::platform {

namespace {
// Closes the descriptor on every way out.
struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};
}  // namespace

std::expected<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  FdGuard guard{fd};

  struct stat st {};
  std::string data;
  // The size only saves reallocations: a failed fstat is ignored, and a file that grows or shrinks
  // meanwhile is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read " + path, errno));
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace agent::platform
