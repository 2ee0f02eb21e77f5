// The pieces the run loop sleeps on: tickers, cancellation, signals, latches,
// and the agent's own threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "internal/platform/os/context.h"
#include "internal/platform/os/latch.h"
#include "internal/platform/os/signals.h"
#include "internal/platform/os/thread.h"
#include "internal/platform/os/ticker.h"
#include "tests/support/support.h"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

TEST(Ticker, FirstTickComesOnePeriodAfterCreation) {
  const auto start = Clock::now();
  auto made = Ticker::New(60ms);
  ASSERT_TRUE(made) << made.error().Message();
  Ticker& t = **made;
  EXPECT_FALSE(Readable(t.Fd(), 30ms));
  ASSERT_TRUE(Readable(t.Fd(), 1000ms));
  EXPECT_GE(Clock::now() - start, 55ms);
  EXPECT_TRUE(t.Take());
  EXPECT_FALSE(t.Take());  // taken: nothing pending until the next period
}

TEST(Ticker, HoldsAtMostOnePendingTick) {
  auto made = Ticker::New(100ms);
  ASSERT_TRUE(made) << made.error().Message();
  Ticker& t = **made;
  // Five periods pass untaken, and the checks below run half a period
  // before the next tick: time enough even under an emulator, which can
  // take several milliseconds between two reads of the timer.
  std::this_thread::sleep_for(550ms);
  EXPECT_TRUE(t.Take());
  EXPECT_FALSE(t.Take());
  EXPECT_FALSE(Readable(t.Fd(), 0ms));
}

TEST(Ticker, StopIsIdempotentAndEndsTicks) {
  auto made = Ticker::New(10ms);
  ASSERT_TRUE(made) << made.error().Message();
  Ticker& t = **made;
  t.Stop();
  EXPECT_EQ(t.Fd(), -1);
  EXPECT_FALSE(t.Take());
  t.Stop();
}

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_EQ(bg.Fd(), -1);
}

TEST(Context, CancelWakesEveryCopyAtOnce) {
  Context ctx = Context::WithCancel();
  // The copy is what is under test.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  Context copy = ctx;
  EXPECT_FALSE(Readable(copy.Fd(), 0ms));
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(Readable(copy.Fd(), 2000ms));
  EXPECT_LT(Clock::now() - start, 1000ms);
  canceller.join();
  EXPECT_TRUE(copy.Cancelled());
  ctx.Cancel();  // again: no effect, still readable
  EXPECT_TRUE(Readable(ctx.Fd(), 0ms));
}

TEST(Context, ErrIsTheCancellationOnceCancelled) {
  Context ctx = Context::WithCancel();
  EXPECT_FALSE(ctx.Err());
  ctx.Cancel();
  const Error err = ctx.Err();
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_TRUE(err.Is(ErrorKind::Cancelled));
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Latch, SetOnceReadableForEveryWaiterForGood) {
  auto latch = Latch::New();
  ASSERT_TRUE(latch) << latch.error().Message();
  EXPECT_FALSE(Readable(latch->Fd(), 0ms));
  latch->Set();
  latch->Set();
  // A waiter that reads nothing leaves it readable for the next.
  EXPECT_TRUE(Readable(latch->Fd(), 0ms));
  EXPECT_TRUE(Readable(latch->Fd(), 0ms));
  // Moved, the descriptor goes with it, and the old one sets nothing.
  Latch moved = std::move(*latch);
  EXPECT_TRUE(Readable(moved.Fd(), 0ms));
  EXPECT_EQ(latch->Fd(), -1);  // NOLINT(bugprone-use-after-move): what a move leaves
  latch->Set();
  // A latch without a descriptor keeps errno for a signal handler's caller.
  errno = EINTR;
  Latch().Set();
  EXPECT_EQ(errno, EINTR);
}

TEST(Thread, StartsWithEverySignalBlockedAndLeavesTheCallersMask) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  bool termBlocked = false;
  bool intBlocked = false;
  std::string name;
  auto thread = StartThread("a-name-longer-than-fifteen", [&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    termBlocked = sigismember(&mask, SIGTERM) == 1;
    intBlocked = sigismember(&mask, SIGINT) == 1;
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  ASSERT_TRUE(thread) << thread.error().Message();
  thread->join();
  EXPECT_TRUE(termBlocked);
  EXPECT_TRUE(intBlocked);
  EXPECT_EQ(name, "a-name-longer-t");
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

void* HandlerOf(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

TEST(SignalContext, SignalsCancelInsteadOfKilling) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto made = SignalContext::New();
    ASSERT_TRUE(made) << made.error().Message();
    SignalContext& sc = **made;
    EXPECT_FALSE(sc.Ctx().Cancelled());
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(sc.Ctx().Cancelled());
    ASSERT_EQ(::raise(sig), 0);  // later signals: no effect
    EXPECT_TRUE(Readable(sc.Ctx().Fd(), 0ms));
    sc.Stop();
    EXPECT_EQ(HandlerOf(SIGINT), reinterpret_cast<void*>(SIG_DFL));
    EXPECT_EQ(HandlerOf(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
  }
}

TEST(SignalContext, StopCancelsWhenNoSignalCame) {
  auto made = SignalContext::New();
  ASSERT_TRUE(made) << made.error().Message();
  Context ctx = (*made)->Ctx();
  (*made)->Stop();
  EXPECT_TRUE(ctx.Cancelled());
}

// A second one would take the signals from the first, whose context no
// signal could then cancel.
TEST(SignalContextDeathTest, SecondWhileOneIsLiveIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are off in this build";
#else
  if (agent::testing::Emulated()) {
    GTEST_SKIP() << "death test not run under an emulator: its re-run of the binary cannot start";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto first = SignalContext::New();
        auto second = SignalContext::New();
      },
      "another is live");
#endif
}

// Holds the process to the descriptors it has open now: every new one is
// refused with EMFILE until the limit is restored.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A handle whose descriptor the OS refuses is an error naming the cause,
// never a handle that would sleep through its ticks or its cancellation.
TEST(Handles, RefusedDescriptorsAreErrors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own to check memory;
  // the run loop's refusals are tested through its environment instead.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
  const std::string emfile = std::strerror(EMFILE);
  NoMoreDescriptors limit;
  auto ticker = Ticker::New(10ms);
  ASSERT_FALSE(ticker);
  EXPECT_EQ(ticker.error().Message(), "timerfd_create: " + emfile);
  auto ctx = Context::NewWithCancel();
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Message(), "eventfd: " + emfile);
  auto signals = SignalContext::New();
  ASSERT_FALSE(signals);
  EXPECT_EQ(signals.error().Message(), "eventfd: " + emfile);
  EXPECT_EQ(HandlerOf(SIGTERM), reinterpret_cast<void*>(SIG_DFL));  // nothing captured
}

}  // namespace
}  // namespace agent::platform
