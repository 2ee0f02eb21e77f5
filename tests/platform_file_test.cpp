#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "internal/platform/os/file.h"
#include "tests/support/support.h"

namespace agent::platform {
namespace {

constexpr std::size_t kLimit = std::size_t{64} << 10;

// Writes `content` into a new FIFO from a thread of its own, as a shell's
// process substitution does, and joins it at the end.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string content) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([this, content = std::move(content)] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // A reader that gave up early closes its end: the write then fails.
      for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~FifoWriter() { writer_.join(); }

 private:
  std::string path_;
  std::thread writer_;
};

TEST(ReadFile, TakesWhatFitsTheLimit) {
  testing::TempDir dir;
  const std::string exact(kLimit, 'a');
  auto bytes = ReadFile(dir.Write("exact", exact), kLimit);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(*bytes, exact);

  auto empty = ReadFile(dir.Write("empty", ""), kLimit);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(ReadFile, PipesAreReadToTheirEnd) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/fifo";
  const std::string content(kLimit, 'p');  // more than one read's worth
  FifoWriter writer(path, content);
  auto bytes = ReadFile(path, kLimit);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(*bytes, content);
}

TEST(ReadFile, RefusesWhatExceedsTheLimit) {
  testing::TempDir dir;
  const std::string oneOver = dir.Write("one-over", std::string(kLimit + 1, 'a'));
  const std::string sparse = dir.Write("sparse", "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);  // 1 GiB, no blocks
  const std::string fifo = dir.Path() + "/fifo";
  FifoWriter writer(fifo, std::string(kLimit + 1, 'p'));

  for (const std::string& path : {oneOver, sparse, fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // No early return: the FIFO's writer waits for its reader.
    auto bytes = ReadFile(path, kLimit);
    EXPECT_FALSE(bytes.has_value());
    if (bytes) continue;
    EXPECT_EQ(bytes.error().Message(), "read " + path + ": file too large: more than 64 KiB");
    EXPECT_FALSE(bytes.error().IsNotExist());
  }
}

TEST(ReadFile, OpenErrorsKeepTheirCode) {
  testing::TempDir dir;
  auto missing = ReadFile(dir.Path() + "/missing", kLimit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  auto directory = ReadFile(dir.Path(), kLimit);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Code(), EISDIR);
}

void NoOp(int) {}

// Interrupts a blocked write over and over while a slow reader drains the
// pipe, so write(2) returns short counts and EINTR; every byte must still
// arrive, in order.
TEST(WriteAll, CompletesThroughShortWritesAndInterrupts) {
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = &NoOp;  // no SA_RESTART: interrupted writes return early
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);

  const pthread_t writer = ::pthread_self();
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    char buf[16384];
    for (;;) {
      // Two interrupts per read: the first cuts short a write that has
      // moved bytes (a short count); the writer then blocks again on the
      // full pipe and the second finds it with nothing moved (EINTR).
      for (int k = 0; k < 2 && !done; ++k) {
        ::pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  WriteAll(fds[1], data);
  done = true;
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, GivesUpOnFailureWithoutHanging) {
  WriteAll(-1, "nowhere");  // EBADF

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  WriteAll(fds[1], "no reader");  // EPIPE
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace agent::platform
