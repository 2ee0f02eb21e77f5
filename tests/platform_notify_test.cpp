/*
 * Tests how the agent talks to its service manager: sending state messages to a notification
 * socket, and taking the socket address and watchdog period from the environment. The Notifier
 * tests open a notifier on an address, send through it and, where somebody listens, read the
 * datagrams back; an empty address gives a disabled notifier, a malformed one an error. The
 * Watchdog tests first give the parser plain arguments, then set the real variables, which belong
 * to the whole test process.
 */
#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/platform/os/notify.h"
#include "internal/platform/os/process.h"
#include "tests/support/support.h"

namespace agent::platform {
namespace {

TEST(Notifier, SendsOneDatagramPerMessage) {
  const agent::testing::TempDir dir;
  // An abstract name lives outside the test's own directory, so the process ID keeps two
  // concurrent runs from binding the same one.
  const std::string abstract = "@agent-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {dir.Path() + "/notify", abstract}) {
    SCOPED_TRACE(address);
    const agent::testing::ManagerSocket listener(address);
    ASSERT_TRUE(listener.Bound());
    auto notifier = Notifier::Open(address);
    ASSERT_TRUE(notifier) << notifier.error().Message();
    ASSERT_TRUE(notifier->Enabled());
    // Send returns an Error that tests true when set, so false here means success. Both messages
    // go out before either is read, which shows that they are not merged.
    EXPECT_FALSE(notifier->Send("READY=1\nSTATUS=posting to https://b.example"));
    EXPECT_FALSE(notifier->Send("WATCHDOG=1"));
    EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=posting to https://b.example");
    EXPECT_EQ(listener.Receive(), "WATCHDOG=1");
  }
}

TEST(Notifier, WithoutAnAddressSendsNothing) {
  auto notifier = Notifier::Open("");
  ASSERT_TRUE(notifier);
  EXPECT_FALSE(notifier->Enabled());
  // Sending through a disabled notifier counts as success, so a caller need not ask Enabled()
  // first.
  EXPECT_FALSE(notifier->Send("READY=1"));
}

TEST(Notifier, Errors) {
  const agent::testing::TempDir dir;
  struct Case {
    std::string why;
    std::string address;
  };
  const Case bad[] = {
      {"a relative path", "run/notify"},
      {"an abstract name without a name", "@"},
      {"longer than a socket address holds", "/" + std::string(sizeof(sockaddr_un::sun_path), 'x')},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    auto notifier = Notifier::Open(c.address);
    ASSERT_FALSE(notifier);
    EXPECT_TRUE(notifier.error().Message().starts_with("notify: bad socket address \""));
  }
  // Nobody listens there: the message is lost, and the caller told so.
  auto gone = Notifier::Open(dir.Path() + "/nobody");
  // Opening succeeds although no socket exists at the path; only the send finds that out.
  ASSERT_TRUE(gone);
  const Error err = gone->Send("WATCHDOG=1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("notify: send: "));
}

TEST(Watchdog, PeriodFromTheEnvironment) {
  const pid_t self = 4242;
  struct Case {
    const char* usec;
    const char* pid;
    std::chrono::microseconds want;
  };
  // An empty duration stands for no watchdog, which is also the answer to text that is not wholly
  // a number, is negative, or overflows.
  const Case cases[] = {
      {"30000000", nullptr, std::chrono::seconds(30)},  // no WATCHDOG_PID: ours
      {"30000000", "4242", std::chrono::seconds(30)},
      {"30000000", "4243", {}},  // meant for the process that started us
      {"30000000", "x", {}},
      {"30000000", "", {}},
      {nullptr, nullptr, {}},
      {"", nullptr, {}},
      {"0", nullptr, {}},
      {"-5", nullptr, {}},
      {"5s", nullptr, {}},
      {"99999999999999999999999", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(WatchdogPeriod(c.usec, c.pid, self), c.want);
  }
}

TEST(Watchdog, TakingTheEnvironmentRemovesIt) {
  ::setenv("NOTIFY_SOCKET", "@agent-take-test", 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  const ServiceEnvironment env = TakeServiceEnvironment();
  EXPECT_EQ(env.notifySocket, "@agent-take-test");
  EXPECT_EQ(env.watchdog, std::chrono::seconds(2));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  // Taken once: a second look finds nothing.
  const ServiceEnvironment again = TakeServiceEnvironment();
  EXPECT_EQ(again.notifySocket, "");
  EXPECT_EQ(again.watchdog, std::chrono::microseconds::zero());
}

}  // namespace
}  // namespace agent::platform
