#include "internal/platform/os/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

#include "internal/platform/base/mutex.h"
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

namespace {

// The descriptors whose last write cut a record short, each owing the line
// feed that record lacks. A number is reused once its file is closed, so the
// file it named is kept too: a new file under the same number owes nothing.
class OwedLineFeeds {
 public:
  // Whether `fd` owes one; it is then taken: the caller writes it.
  bool Take(int fd) EXCLUDES(mu_) {
    if (!any_.load(std::memory_order_acquire)) return false;
    const auto file = FileOf(fd);
    MutexLock lock(mu_);
    const auto it =
        std::find_if(owed_.begin(), owed_.end(), [fd](const Owed& o) { return o.fd == fd; });
    if (it == owed_.end()) return false;
    const bool same = file && file->dev == it->dev && file->ino == it->ino;
    owed_.erase(it);
    any_.store(!owed_.empty(), std::memory_order_release);
    return same;
  }

  void Add(int fd) EXCLUDES(mu_) {
    const auto file = FileOf(fd);
    if (!file) return;
    MutexLock lock(mu_);
    std::erase_if(owed_, [fd](const Owed& o) { return o.fd == fd; });
    owed_.push_back({fd, file->dev, file->ino});
    any_.store(true, std::memory_order_release);
  }

 private:
  struct Owed {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  struct File {
    dev_t dev;
    ino_t ino;
  };
  static std::optional<File> FileOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return File{st.st_dev, st.st_ino};
  }

  // Read before every write; the lock is taken only when some descriptor
  // owes.
  std::atomic<bool> any_{false};
  Mutex mu_;
  std::vector<Owed> owed_ GUARDED_BY(mu_);
};

OwedLineFeeds& LineFeedsOwed() {
  static OwedLineFeeds owed;
  return owed;
}

// Waits until `fd` may take more, or `deadline` passes (false).
bool WaitForRoom(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    // An error or a hang-up is for the next write to report.
    return n > 0;
  }
}

}  // namespace

bool WriteAll(int fd, std::string_view data, std::chrono::milliseconds limit) {
  std::string_view lead = LineFeedsOwed().Take(fd) ? "\n" : "";
  bool begun = false;  // some of `data` went out
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!lead.empty() || !data.empty()) {
    iovec parts[2];
    int count = 0;
    for (const std::string_view part : {lead, data}) {
      // writev(2) reads the bytes only.
      if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!deadline) deadline = std::chrono::steady_clock::now() + limit;
      if (WaitForRoom(fd, *deadline)) continue;
      break;
    }
    // Any other failure (closed pipe, full disk) ends the attempt: retrying
    // could spin or block forever.
    if (n <= 0) break;
    auto written = static_cast<std::size_t>(n);
    if (!lead.empty()) {
      lead.remove_prefix(1);
      --written;
    }
    if (written > 0) begun = true;
    data.remove_prefix(written);
  }
  if (lead.empty() && data.empty()) return true;
  // Still owed: the line feed that did not go out, or the one this cut
  // record now lacks.
  if (!lead.empty() || begun) LineFeedsOwed().Add(fd);
  return false;
}

}  // namespace agent::platform
