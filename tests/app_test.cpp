#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/agent.h"
#include "cmd/agent/render.h"
#include "internal/platform/json/read.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::app {
namespace {

using namespace std::chrono;

pipeline::Event Sample(nanoseconds sinceEpoch) {
  pipeline::Event e;
  e.Type = "host.inventory";
  e.Severity = "informational";
  e.Time.instant = sys_time<nanoseconds>(sinceEpoch);
  e.Source = "inventory";
  e.Host = {"web-1", "i-<9>", "", "linux",
            std::map<std::string, std::string>{{"z", "1"}, {"a", "&"}}};
  e.Raw = pipeline::Raw{{"agent_component", platform::json::Value("inventory")}};
  e.RuleID = "never written";
  return e;
}

constexpr auto kAt = seconds(1700000000) + nanoseconds(120000000);  // 2023-11-14T22:13:20.12Z

// The whole line, byte for byte, is the process tests' to check (they read
// it from the agent); what they cannot choose is the instant.
TEST(Render, LocalLineKeepsTheFractionAndHasNoSource) {
  std::string out;
  AppendLocalLine(out, Sample(kAt));
  EXPECT_NE(out.find(R"("time":"2023-11-14T22:13:20.12Z")"), std::string::npos) << out;
  EXPECT_EQ(out.find("source"), std::string::npos) << out;
}

TEST(Render, EntryCutsTheTimeToWholeSecondsAndAddsSource) {
  std::string out;
  AppendEntry(out, Sample(kAt + nanoseconds(879999999)));  // .999999999 is cut, not rounded
  EXPECT_EQ(
      out,
      R"({"host":{"Hostname":"web-1","InstanceID":"i-\u003c9\u003e","PublicIP":"","OS":"linux",)"
      R"("Labels":{"a":"\u0026","z":"1"}},"raw":{"agent_component":"inventory"},)"
      R"("severity":"informational","source":"inventory","time":"2023-11-14T22:13:20Z",)"
      R"("type":"host.inventory"})");
}

TEST(Render, AbsentLabelsAndRawAreNull) {
  pipeline::Event e = Sample(seconds(0));
  e.Host.Labels.reset();
  e.Raw.reset();
  std::string out;
  AppendLocalLine(out, e);
  EXPECT_NE(out.find(R"("Labels":null})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("raw":null,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("time":"1970-01-01T00:00:00Z")"), std::string::npos) << out;
}

// The instance ids of the events of every batch the server received.
std::vector<std::vector<std::string>> PostedIDs(const testing::HTTPServer& server) {
  std::vector<std::vector<std::string>> batches;
  for (const auto& req : server.Requests()) {
    std::vector<std::string> ids;
    for (const auto& event : testing::PostedEvents(req.body)) {
      const platform::json::Value* host = testing::Member(event, "host");
      const platform::json::Value* id =
          host != nullptr ? testing::Member(*host, "InstanceID") : nullptr;
      ids.push_back(id != nullptr ? id->AsString() : "");
    }
    batches.push_back(std::move(ids));
  }
  return batches;
}

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back("e" + std::to_string(i));
  return ids;
}

class FlushTest : public ::testing::Test {
 protected:
  ~FlushTest() override { ::close(devnull_); }

  Agent MakeAgent(const std::string& url, int64_t batchMax) {
    config::Config cfg = config::Default();
    cfg.API.BaseURL = url;
    cfg.Pipeline.BatchMaxEvents = batchMax;
    Backend backend{"agent-1", emit::NewClient(url, "", "tok", std::chrono::seconds(5))};
    return Agent(log_, cfg, pipeline::NewRing(cfg.Pipeline.RingMaxEvents), std::move(backend));
  }

  void PushEvents(Agent& agent, int n) {
    for (int i = 0; i < n; ++i) {
      pipeline::Event e = Sample(seconds(i));
      e.Host.InstanceID = "e" + std::to_string(i);
      agent.Pending().Push(e);
    }
  }

  // The agent's log records are not under test here.
  int devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  platform::Logger log_{devnull_};
};

// A failed post puts its events behind those that stayed, so the next
// flush sends the newer ones first and then the oldest of the returned.
TEST_F(FlushTest, FailedBatchGoesBackBehindTheRest) {
  std::atomic<int> calls{0};
  testing::HTTPServer server([&](const testing::HTTPRequest&) {
    testing::HTTPReply reply;
    reply.status = calls++ == 0 ? 500 : 200;
    return reply;
  });
  Agent agent = MakeAgent(server.URL(), 50);
  PushEvents(agent, 70);

  agent.Flush(platform::Context::Background());
  EXPECT_EQ(agent.Pending().Len(), 70);
  agent.Flush(platform::Context::Background());
  agent.Flush(platform::Context::Background());
  EXPECT_EQ(agent.Pending().Len(), 0);

  std::vector<std::string> second = Range(50, 70);
  for (const auto& id : Range(0, 30)) second.push_back(id);
  const std::vector<std::vector<std::string>> want = {Range(0, 50), second, Range(30, 50)};
  EXPECT_EQ(PostedIDs(server), want);
}

TEST_F(FlushTest, CancelledPostKeepsTheEvents) {
  testing::HTTPServer server([](const testing::HTTPRequest&) { return testing::HTTPReply{}; });
  Agent agent = MakeAgent(server.URL(), 50);
  PushEvents(agent, 3);
  auto ctx = platform::Context::WithCancel();
  ctx.Cancel();
  agent.Flush(ctx);
  EXPECT_EQ(agent.Pending().Len(), 3);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FlushTest, NonPositiveBatchSizeTakesNothing) {
  testing::HTTPServer server([](const testing::HTTPRequest&) { return testing::HTTPReply{}; });
  for (int64_t batchMax : {0, -1}) {
    Agent agent = MakeAgent(server.URL(), batchMax);
    PushEvents(agent, 2);
    agent.Flush(platform::Context::Background());
    EXPECT_EQ(agent.Pending().Len(), 2);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The run loop through its environment: short periods, handles that are
// watched or refused, a wait that fails or ends the loop on cue.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    cfg_.Pipeline.BatchFlushSec = 3600;  // no flush tick within a test
    cfg_.Pipeline.BatchMaxEvents = 0;    // and no output from the final flush
    // The signal context is the real one; the test keeps its context so
    // that it can end the loop itself.
    env_.newSignals = [this]() -> RunEnv::SignalsResult {
      auto made = platform::SignalContext::New();
      if (made) ctx_ = (*made)->Ctx();
      return made;
    };
  }
  ~RunTest() override { ::close(logFd_); }

  // Ends the loop at its `n`-th wait (1 is the first).
  void StopAtWait(int n) {
    env_.poll = [this, n](pollfd* fds, nfds_t count, int timeout) {
      if (++waits_ >= n) ctx_.Cancel();
      return ::poll(fds, count, timeout);
    };
  }

  int Run() {
    Agent agent(log_, cfg_, ring_, Backend{});
    return agent.Run(inventory_, env_);
  }

  // The messages logged so far, with their "error" attribute where present.
  std::vector<std::pair<std::string, std::string>> Logged() const {
    std::string text(4096, '\0');
    const ssize_t n = ::pread(logFd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::vector<std::pair<std::string, std::string>> records;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      auto doc = platform::json::Parse(text.substr(start, end - start));
      EXPECT_TRUE(doc.has_value());
      if (!doc) break;
      std::pair<std::string, std::string> record;
      for (const auto& member : doc->AsObject()) {
        if (member.key == "msg") record.first = member.value.AsString();
        if (member.key == "error") record.second = member.value.AsString();
      }
      records.push_back(record);
      start = end + 1;
    }
    return records;
  }

  config::Config cfg_ = config::Default();
  std::shared_ptr<pipeline::Ring> ring_ = pipeline::NewRing(16);
  collect::Inventory inventory_{"", "i-1", {}};
  RunEnv env_;
  platform::Context ctx_ = platform::Context::Background();
  int waits_ = 0;
  testing::TempDir dir_;
  int logFd_ = ::open((dir_.Path() + "/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  platform::Logger log_{logFd_};
};

const std::string kNotice =
    "api.base_url empty \u2014 running in local print mode (set config to emit)";

// The inventory ticker is a real one whose period never comes within the
// test; the wait fires it once by hand before each of its first three
// sleeps, so that every wake-up is one tick whatever the machine's load (a
// free-running 1 ms ticker can be due again beside the stop signal).
TEST_F(RunTest, InventoryTickPushesASnapshot) {
  env_.inventoryPeriod = 24h;
  int inventoryFd = -1;
  env_.newTicker = [&](std::chrono::nanoseconds period) {
    auto made = platform::Ticker::New(period);
    if (made && period == env_.inventoryPeriod) inventoryFd = (*made)->Fd();
    return made;
  };
  env_.poll = [&](pollfd* fds, nfds_t count, int timeout) {
    if (++waits_ >= 4) {
      ctx_.Cancel();
    } else {
      const itimerspec once{.it_interval = {}, .it_value = {.tv_sec = 0, .tv_nsec = 1}};
      EXPECT_EQ(::timerfd_settime(inventoryFd, 0, &once, nullptr), 0);
    }
    return ::poll(fds, count, timeout);
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(waits_, 4);
  const auto events = ring_->PopBatch(16);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Type, "host.inventory");
    EXPECT_EQ(e.Host.InstanceID, "i-1");
  }
}

// A configured period too long for the timer is a century, not an
// overflow into a period of nothing that would spin the loop.
TEST_F(RunTest, FlushPeriodIsClampedAndDefaulted) {
  const struct {
    int64_t configured;
    std::chrono::nanoseconds period;
  } cases[] = {
      {INT64_MAX, platform::kLongestDuration},
      {platform::kLongestDuration.count() + 1, platform::kLongestDuration},
      {platform::kLongestDuration.count(), platform::kLongestDuration},
      {7, 7s},
      {0, seconds(kDefaultFlushSec)},
      {-1, seconds(kDefaultFlushSec)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    cfg_.Pipeline.BatchFlushSec = c.configured;
    std::vector<std::chrono::nanoseconds> periods;
    env_.newTicker = [&](std::chrono::nanoseconds period) {
      periods.push_back(period);
      return platform::Ticker::New(period);
    };
    waits_ = 0;
    StopAtWait(1);
    EXPECT_EQ(Run(), 0);
    const std::vector<std::chrono::nanoseconds> want = {seconds(kInventoryPeriodSec), c.period};
    EXPECT_EQ(periods, want);
  }
}

// Without its signal context or a ticker the loop would sleep through the
// stop signal or every tick: run mode is refused with the cause, and
// nothing is left captured.
TEST_F(RunTest, HandlesTheOSRefusesEndRunModeWithTheirCause) {
  const platform::Error emfile = platform::Error::FromErrno("timerfd_create", EMFILE);
  const struct {
    const char* what;
    int refuse;  // 0: the signal context, 1: the first ticker, 2: the second
    std::string error;
  } cases[] = {
      {"signals", 0, "signal context: eventfd: " + std::string(std::strerror(EMFILE))},
      {"inventory", 1, "inventory ticker: " + emfile.Message()},
      {"flush", 2, "flush ticker: " + emfile.Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    ASSERT_EQ(::lseek(logFd_, 0, SEEK_SET), 0);
    auto newSignals = env_.newSignals;
    int tickers = 0;
    env_.newSignals = [&]() -> RunEnv::SignalsResult {
      if (c.refuse == 0) {
        return std::unexpected(platform::Error::FromErrno("eventfd", EMFILE));
      }
      return newSignals();
    };
    env_.newTicker = [&](std::chrono::nanoseconds period) -> RunEnv::TickerResult {
      if (++tickers == c.refuse) return std::unexpected(emfile);
      return platform::Ticker::New(period);
    };
    EXPECT_EQ(Run(), 1);
    const std::vector<std::pair<std::string, std::string>> want = {{kNotice, ""},
                                                                   {"start run mode", c.error}};
    EXPECT_EQ(Logged(), want);
    struct sigaction sa {};
    ::sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    env_.newSignals = newSignals;
  }
}

// A wait that fails for another reason than a signal fails again at once:
// it ends the loop through the orderly stop, logged, instead of spinning.
TEST_F(RunTest, FailedWaitStopsInOrderInsteadOfSpinning) {
  ring_->Push(inventory_.Snapshot());
  cfg_.Pipeline.BatchMaxEvents = 50;
  cfg_.API.BaseURL = "http://127.0.0.1:9";  // no notice; no client, so a local line
  int interrupted = 0;
  env_.poll = [&](pollfd* fds, nfds_t count, int timeout) {
    if (++waits_ > 10) {  // a loop that retried the failure: end it
      ctx_.Cancel();
      return ::poll(fds, count, timeout);
    }
    errno = interrupted++ < 2 ? EINTR : ENOMEM;  // interruptions are waited through
    return -1;
  };
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int savedStdout = ::dup(1);
  ::dup2(out[1], 1);
  const int status = Run();
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  ::close(out[1]);
  char line[4096];
  const ssize_t n = ::read(out[0], line, sizeof line);
  ::close(out[0]);

  EXPECT_EQ(status, 1);
  EXPECT_EQ(waits_, 3);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"agent running", ""},
      {"wait", "poll: " + std::string(std::strerror(ENOMEM))},
      {"agent shutting down", ""}};
  EXPECT_EQ(Logged(), want);
  ASSERT_GT(n, 0);  // the final flush delivered the pending event
  EXPECT_NE(std::string_view(line, static_cast<std::size_t>(n)).find("\"type\":\"host.inventory\""),
            std::string_view::npos);
}

}  // namespace
}  // namespace agent::app
