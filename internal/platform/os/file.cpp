#include "internal/platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "internal/platform/os/unique_fd.h"

namespace agent::platform {

namespace {
std::string Size(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error TooLarge(const std::string& path, std::size_t limit) {
  return Error("read " + path + ": file too large: more than " + Size(limit));
}
}  // namespace

std::expected<std::string, Error> ReadFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  const UniqueFd guard(fd);  // closed on every way out

  try {
    struct stat st {};
    std::string data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      if (static_cast<std::size_t>(st.st_size) > limit) {
        return std::unexpected(TooLarge(path, limit));
      }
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
      // A file that grew after fstat, a device or a pipe: held to the
      // limit by what it has yielded so far.
      if (data.size() + static_cast<std::size_t>(n) > limit) {
        return std::unexpected(TooLarge(path, limit));
      }
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::FromErrno("read " + path, ENOMEM));
  }
}

void OpenClosedStandardDescriptors() {
  // In ascending order, every lower descriptor is open by the time one is
  // looked at, so open(2), which takes the lowest free one, takes it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure (closed pipe, full disk, a non-blocking descriptor
    // that is full) ends the attempt: retrying could spin or block forever.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace agent::platform
