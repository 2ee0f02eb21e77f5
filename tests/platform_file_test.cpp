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
#include <utility>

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
  EXPECT_FALSE(WriteAll(-1, "nowhere"));  // EBADF

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(WriteAll(fds[1], "no reader"));  // EPIPE
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A pipe whose write end a parent left non-blocking, as small as the
// kernel makes one, and the records that came out of it.
class NonBlockingPipe {
 public:
  NonBlockingPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    EXPECT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  }
  ~NonBlockingPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  NonBlockingPipe(const NonBlockingPipe&) = delete;
  NonBlockingPipe& operator=(const NonBlockingPipe&) = delete;

  int Writer() const { return fds_[1]; }

  // Reads `bytes` in chunks of `chunk` with `pause` between them, from a
  // thread of its own, until the writer closes or `bytes` are in.
  void DrainSlowly(std::size_t bytes, std::size_t chunk, std::chrono::milliseconds pause) {
    reader_ = std::thread([=, this] {
      std::string buf(chunk, '\0');
      while (received_.size() < bytes) {
        std::this_thread::sleep_for(pause);
        const ssize_t n = ::read(fds_[0], buf.data(), buf.size());
        if (n <= 0) break;
        received_.append(buf, 0, static_cast<std::size_t>(n));
      }
    });
  }
  // Everything the pipe holds now.
  std::string Drain() {
    if (reader_.joinable()) reader_.join();
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char buf[16384];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return std::exchange(received_, {});
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string received_;
};

std::string Line(std::size_t bytes, char fill) { return std::string(bytes - 1, fill) + "\n"; }

// A record many times the pipe's size goes out whole to a reader that takes
// it a little at a time, where a write to the full pipe fails at once.
TEST(WriteAll, WaitsForASlowReaderOfANonBlockingPipe) {
  NonBlockingPipe pipe;
  const std::string record = Line(100 << 10, 'r');
  const auto started = std::chrono::steady_clock::now();
  pipe.DrainSlowly(record.size(), 4096, std::chrono::milliseconds(2));
  EXPECT_TRUE(WriteAll(pipe.Writer(), record));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWriteWaitLimit);
  EXPECT_TRUE(pipe.Drain() == record);
}

// A reader that takes nothing past the limit: a record that went out in
// part is ended by a line feed before the next record, which starts a line
// of its own; one that could not begin owes nothing.
TEST(WriteAll, ARecordCutByAStalledReaderIsNeverFollowedOnItsLine) {
  NonBlockingPipe pipe;
  constexpr auto kStall = std::chrono::milliseconds(200);
  const std::string cut = Line(16 << 10, 'c');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteAll(pipe.Writer(), cut, kStall));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, kStall);
  EXPECT_LT(waited, kStall + std::chrono::seconds(2));
  // Full: nothing of this one goes out, and it is not cut.
  EXPECT_FALSE(WriteAll(pipe.Writer(), "{\"unsent\":1}\n", kStall));
  const std::string part = pipe.Drain();
  ASSERT_FALSE(part.empty());
  ASSERT_LT(part.size(), cut.size());
  EXPECT_TRUE(cut.starts_with(part));

  EXPECT_TRUE(WriteAll(pipe.Writer(), "{\"next\":1}\n", kStall));
  EXPECT_TRUE(WriteAll(pipe.Writer(), "{\"after\":1}\n", kStall));
  EXPECT_EQ(pipe.Drain(), "\n{\"next\":1}\n{\"after\":1}\n");
}

// What a descriptor owes belongs to the file it named: a new pipe that
// takes the same number starts clean.
TEST(WriteAll, ANewFileUnderTheNumberOwesNothing) {
  int number = -1;
  {
    NonBlockingPipe pipe;
    number = pipe.Writer();
    EXPECT_FALSE(WriteAll(number, Line(16 << 10, 'c'), std::chrono::milliseconds(50)));
  }
  NonBlockingPipe again;
  ASSERT_EQ(again.Writer(), number);  // the lowest free numbers, as before
  EXPECT_TRUE(WriteAll(again.Writer(), "{\"fresh\":1}\n"));
  EXPECT_EQ(again.Drain(), "{\"fresh\":1}\n");
}

}  // namespace
}  // namespace agent::platform
