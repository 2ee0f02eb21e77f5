// The pieces the run loop sleeps on: tickers, cancellation, signals.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "internal/platform/context.h"
#include "internal/platform/signals.h"
#include "internal/platform/ticker.h"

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
  Ticker t(60ms);
  EXPECT_FALSE(Readable(t.Fd(), 30ms));
  ASSERT_TRUE(Readable(t.Fd(), 1000ms));
  EXPECT_GE(Clock::now() - start, 55ms);
  EXPECT_TRUE(t.Take());
  EXPECT_FALSE(t.Take());  // taken: nothing pending until the next period
}

TEST(Ticker, HoldsAtMostOnePendingTick) {
  Ticker t(10ms);
  std::this_thread::sleep_for(55ms);  // about five periods pass untaken
  EXPECT_TRUE(t.Take());
  EXPECT_FALSE(t.Take());
  EXPECT_FALSE(Readable(t.Fd(), 0ms));
}

TEST(Ticker, StopIsIdempotentAndEndsTicks) {
  Ticker t(10ms);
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

void* HandlerOf(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

TEST(SignalContext, SignalsCancelInsteadOfKilling) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SignalContext sc;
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
  SignalContext sc;
  Context ctx = sc.Ctx();
  sc.Stop();
  EXPECT_TRUE(ctx.Cancelled());
}

}  // namespace
}  // namespace agent::platform
