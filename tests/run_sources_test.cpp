#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/agent/run/sources.h"

namespace agent::run {
namespace {

// Pipes whose read ends are the sources; closed at the end of the test.
class Pipes {
 public:
  explicit Pipes(int n) {
    for (int i = 0; i < n; ++i) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      ends_.push_back({fds[0], fds[1]});
    }
  }
  ~Pipes() {
    for (const auto& [r, w] : ends_) {
      if (r >= 0) ::close(r);
      ::close(w);
    }
  }
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;

  int Read(int i) const { return ends_[static_cast<std::size_t>(i)].first; }
  int Write(int i) const { return ends_[static_cast<std::size_t>(i)].second; }
  // Leaves a byte unread, so that the source stays ready.
  void MakeReady(int i) const { ASSERT_EQ(::write(Write(i), "x", 1), 1); }
  void CloseRead(int i) {
    ::close(Read(i));
    ends_[static_cast<std::size_t>(i)].first = -1;
  }

 private:
  std::vector<std::pair<int, int>> ends_;
};

// Two of three sources stay ready throughout: each wake-up serves exactly
// one of them, the one that Wait named, and neither starves the other.
TEST(Sources, ServesOneReadySourcePerWakeUpWithNoPriority) {
  Pipes pipes(3);
  pipes.MakeReady(0);
  pipes.MakeReady(2);
  Sources sources(::poll);
  std::vector<int> served(3, 0);
  for (int i = 0; i < 3; ++i) {
    sources.Add(pipes.Read(i), [&served, i] { ++served[static_cast<std::size_t>(i)]; });
  }
  constexpr int kWakeUps = 200;
  for (int n = 0; n < kWakeUps; ++n) {
    const auto picked = sources.Wait();
    ASSERT_TRUE(picked.has_value()) << picked.error().Message();
    const int before = served[*picked];
    sources.Serve(*picked);
    EXPECT_EQ(served[*picked], before + 1);
  }
  EXPECT_EQ(served[1], 0);
  EXPECT_GT(served[0], 0);
  EXPECT_GT(served[2], 0);
  EXPECT_EQ(served[0] + served[2], kWakeUps);
}

// A descriptor that can never be waited on again ends the wait with an
// error naming it, instead of waking the loop in a spin.
TEST(Sources, UnusableDescriptorIsAnError) {
  Pipes pipes(2);
  const int closed = ::dup(pipes.Read(0));
  ASSERT_GE(closed, 0);
  ::close(closed);
  const struct {
    const char* why;
    int fd;
  } cases[] = {
      {"not open", closed},
      {"a pipe's write end whose reader is gone", pipes.Write(1)},
  };
  pipes.CloseRead(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sources sources(::poll);
    sources.Add(pipes.Read(0), [] {});
    sources.Add(c.fd, [] {});
    const auto picked = sources.Wait();
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error().Message(),
              "poll: descriptor " + std::to_string(c.fd) + " is unusable");
  }
}

// An interrupted wait is waited again; any other failure is returned.
TEST(Sources, AnInterruptedWaitIsWaitedAgainAFailedOneIsReturned) {
  int calls = 0;
  int failWith = EINTR;
  Sources sources([&](pollfd* fds, nfds_t, int) {
    if (++calls < 3) {
      errno = failWith;
      return -1;
    }
    fds[0].revents = POLLIN;
    return 1;
  });
  sources.Add(0, [] {});
  const auto picked = sources.Wait();
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, 0u);
  EXPECT_EQ(calls, 3);

  calls = 0;
  failWith = ENOMEM;
  const auto failed = sources.Wait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "poll: " + std::string(std::strerror(ENOMEM)));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace agent::run
