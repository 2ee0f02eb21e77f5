#include "internal/agent/run/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/collect/inventory.h"
#include "internal/platform/json/read.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::run {
namespace {

using namespace std::chrono;

// An inventory event of its own time; the wire form's bytes are the wire
// test's, not these.
pipeline::Event Sample(nanoseconds sinceEpoch) {
  pipeline::Event e;
  e.Type = "host.inventory";
  e.Severity = "informational";
  e.Time.instant = sys_time<nanoseconds>(sinceEpoch);
  e.Source = "inventory";
  e.Host.Hostname = "web-1";
  return e;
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

  Flusher MakeFlusher(const std::string& url, int64_t batchMax) {
    Backend backend{"agent-1", emit::NewClient(url, "/v1/agent/events", "tok", 5s)};
    return {log_, pipeline::NewRing(config::Default().Pipeline.RingMaxEvents), batchMax,
            std::move(backend)};
  }

  void PushEvents(Flusher& flusher, int n) {
    for (int i = 0; i < n; ++i) {
      pipeline::Event e = Sample(seconds(i));
      e.Host.InstanceID = "e" + std::to_string(i);
      flusher.Pending().Push(e);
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
  Flusher flusher = MakeFlusher(server.URL(), 50);
  PushEvents(flusher, 70);

  flusher.Flush(platform::Context::Background());
  EXPECT_EQ(flusher.Pending().Len(), 70);
  flusher.Flush(platform::Context::Background());
  flusher.Flush(platform::Context::Background());
  EXPECT_EQ(flusher.Pending().Len(), 0);

  std::vector<std::string> second = Range(50, 70);
  for (const auto& id : Range(0, 30)) second.push_back(id);
  const std::vector<std::vector<std::string>> want = {Range(0, 50), second, Range(30, 50)};
  EXPECT_EQ(PostedIDs(server), want);
}

// A batch put back keeps what it was rendered to: posted again, and again,
// its events are the same bytes as when they were first rendered.
TEST_F(FlushTest, EventsPostedAgainAreTheSameBytes) {
  std::atomic<int> calls{0};
  testing::HTTPServer server([&](const testing::HTTPRequest&) {
    testing::HTTPReply reply;
    reply.status = calls++ < 2 ? 503 : 200;
    return reply;
  });
  Flusher flusher = MakeFlusher(server.URL(), 3);
  PushEvents(flusher, 3);
  for (int i = 0; i < 3; ++i) flusher.Flush(platform::Context::Background());
  EXPECT_EQ(flusher.Pending().Len(), 0);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3U);
  const auto events = [](const std::string& body) {
    return body.substr(body.find(R"("events":)"));
  };
  EXPECT_EQ(events(requests[1].body), events(requests[0].body));
  EXPECT_EQ(events(requests[2].body), events(requests[0].body));
}

// A post the agent's own rules refuse is told apart in the status from one
// that failed on the way, as no later flush will send it; both batches go
// back into the ring.
TEST_F(FlushTest, ARefusedPostSaysSoInTheStatus) {
  testing::HTTPServer server([](const testing::HTTPRequest&) {
    testing::HTTPReply reply;
    reply.status = 503;
    return reply;
  });
  struct Case {
    const char* name;
    std::string token;
    const char* want;
  };
  const Case cases[] = {
      {"a token that cannot be sent", "tok\nen", "; last post refused at "},
      {"a backend that answers 503", "tok", "; last post failed at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend{"agent-1", emit::NewClient(server.URL(), "/v1/agent/events", c.token, 5s)};
    Flusher flusher(log_, pipeline::NewRing(16), 50, std::move(backend));
    PushEvents(flusher, 1);
    EXPECT_TRUE(flusher.Flush(platform::Context::Background()));
    EXPECT_EQ(flusher.Pending().Len(), 1);
    const std::string status = flusher.Status();
    EXPECT_NE(status.find(c.want), std::string::npos) << status;
  }
}

TEST_F(FlushTest, CancelledPostKeepsTheEvents) {
  testing::HTTPServer server([](const testing::HTTPRequest&) { return testing::HTTPReply{}; });
  Flusher flusher = MakeFlusher(server.URL(), 50);
  PushEvents(flusher, 3);
  auto ctx = platform::Context::WithCancel();
  ctx.Cancel();
  flusher.Flush(ctx);
  EXPECT_EQ(flusher.Pending().Len(), 3);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FlushTest, NonPositiveBatchSizeTakesNothing) {
  testing::HTTPServer server([](const testing::HTTPRequest&) { return testing::HTTPReply{}; });
  for (int64_t batchMax : {0, -1}) {
    Flusher flusher = MakeFlusher(server.URL(), batchMax);
    PushEvents(flusher, 2);
    flusher.Flush(platform::Context::Background());
    EXPECT_EQ(flusher.Pending().Len(), 2);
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
    Flusher flush(log_, ring_, cfg_.Pipeline.BatchMaxEvents, Backend{});
    const int status = run::Run(log_, cfg_, flush, sources_, env_);
    counts_ = flush.Counts();
    return status;
  }

  // A source's push into the ring, with a copy kept: the stop empties the
  // ring.
  void Make(const pipeline::Event& e) {
    ring_->Push(e);
    made_.push_back(e);
  }

  // Empties the log, for a case of its own.
  void ClearLog() const {
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    ASSERT_EQ(::lseek(logFd_, 0, SEEK_SET), 0);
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
  // The inventory, registered as the entry point registers it.
  std::vector<EventSource> sources_ = {
      Every("inventory", collect::kInventoryPeriod, [this] { Make(inventory_.Snapshot()); })};
  std::vector<pipeline::Event> made_;
  // The flush's counts after the last Run().
  EventCounts counts_;
  RunEnv env_;
  platform::Context ctx_ = platform::Context::Background();
  int waits_ = 0;
  testing::TempDir dir_;
  int logFd_ = ::open((dir_.Path() + "/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  platform::Logger log_{logFd_};
};

const std::string kNotice =
    "api.base_url empty \u2014 running in local print mode (set config to emit)";

// The tick is fired by hand, once before each of the first three waits,
// and never beside the stop: a real short period could tick beside the
// cancellation on a loaded machine, and the loop would rightly serve it.
TEST_F(RunTest, InventoryTickPushesASnapshot) {
  sources_[0].period = 24h;
  int inventoryFd = -1;
  env_.newTicker = [&](std::chrono::nanoseconds period) {
    auto made = platform::Ticker::New(period);
    if (made && period == sources_[0].period) inventoryFd = (*made)->Fd();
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
  ASSERT_EQ(made_.size(), 3u);
  for (const auto& e : made_) {
    EXPECT_EQ(e.Type, "host.inventory");
    EXPECT_EQ(e.Host.InstanceID, "i-1");
  }
  // Into the ring, and, with no flush taking any, lost at the stop.
  EXPECT_EQ(counts_.made, 3);
  EXPECT_EQ(counts_.lost, 3);
  EXPECT_EQ(ring_->Len(), 0);
}

// A source the agent does not have, registered beside the inventory, as
// the entry point registers one: the loop serves both at their ticks, one
// source per wake-up, and the stop signal still ends it.
TEST_F(RunTest, ARegisteredSourceIsServedBesideTheOthers) {
  ring_ = pipeline::NewRing(256);
  sources_[0].period = 1ms;
  sources_.push_back(Every("heartbeat", 1ms, [this] {
    pipeline::Event e;
    e.Type = "test.heartbeat";
    Make(e);
  }));
  StopAtWait(41);
  EXPECT_EQ(Run(), 0);
  std::map<std::string, int> served;
  for (const auto& e : made_) ++served[e.Type];
  EXPECT_GT(served["host.inventory"], 0);
  EXPECT_GT(served["test.heartbeat"], 0);
  // Every wake-up but the last served one tick; the last, the signal.
  EXPECT_EQ(served["host.inventory"] + served["test.heartbeat"], waits_ - 1);
  EXPECT_EQ(served.size(), 2u);
  EXPECT_EQ(counts_.made, static_cast<int64_t>(made_.size()));
}

// A source with a descriptor of its own, which the agent does not have (a
// pipe), registered from outside the run room through the same door as the
// inventory: the loop serves the two, both ready at every wake-up, one per
// wake-up with neither starving the other; the inventory, which produces at
// start, has made one snapshot before the first wait.
TEST_F(RunTest, ADescriptorSourceIsServedBesideTheInventory) {
  ring_ = pipeline::NewRing(256);
  sources_[0].period = 24h;
  sources_[0].atStart = true;
  int inventoryFd = -1;
  env_.newTicker = [&](std::chrono::nanoseconds period) {
    auto made = platform::Ticker::New(period);
    if (made && period == sources_[0].period) inventoryFd = (*made)->Fd();
    return made;
  };
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  // Far more bytes than wake-ups: the pipe stays readable throughout.
  const std::string bytes(256, 'x');
  ASSERT_EQ(::write(pipe[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  sources_.push_back(Readable("pipe", pipe[0], [this, fd = pipe[0]] {
    char byte = 0;
    ASSERT_EQ(::read(fd, &byte, 1), 1);  // takes what made it ready
    pipeline::Event e;
    e.Type = "test.pipe";
    Make(e);
  }));
  int madeBeforeFirstWait = -1;
  env_.poll = [&](pollfd* fds, nfds_t count, int timeout) {
    if (madeBeforeFirstWait < 0) madeBeforeFirstWait = static_cast<int>(made_.size());
    if (++waits_ >= 61) {
      ctx_.Cancel();
    } else {  // the inventory ready at every wake-up
      const itimerspec once{.it_interval = {}, .it_value = {.tv_sec = 0, .tv_nsec = 1}};
      EXPECT_EQ(::timerfd_settime(inventoryFd, 0, &once, nullptr), 0);
    }
    return ::poll(fds, count, timeout);
  };
  EXPECT_EQ(Run(), 0);
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_EQ(madeBeforeFirstWait, 1);
  std::map<std::string, int> served;
  for (const auto& e : made_) ++served[e.Type];
  EXPECT_GT(served["test.pipe"], 0);
  EXPECT_GT(served["host.inventory"], 1);
  // The snapshot at start, then one source a wake-up but the last (the signal).
  EXPECT_EQ(served["host.inventory"] + served["test.pipe"], 1 + waits_ - 1);
  EXPECT_EQ(served.size(), 2u);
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
      {0, seconds(config::Default().Pipeline.BatchFlushSec)},
      {-1, seconds(config::Default().Pipeline.BatchFlushSec)},
  };
  const std::string warning = "pipeline.batch_flush_sec is not positive; flushing every 5 seconds";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    cfg_.Pipeline.BatchFlushSec = c.configured;
    ClearLog();
    std::vector<std::chrono::nanoseconds> periods;
    env_.newTicker = [&](std::chrono::nanoseconds period) {
      periods.push_back(period);
      return platform::Ticker::New(period);
    };
    waits_ = 0;
    StopAtWait(1);
    EXPECT_EQ(Run(), 0);
    const std::vector<std::chrono::nanoseconds> want = {collect::kInventoryPeriod, c.period};
    EXPECT_EQ(periods, want);
    const auto logged = Logged();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), std::pair{warning, std::string()}),
              c.configured > 0 ? 0 : 1);
  }
}

// Without its signal context or a ticker the loop would sleep through the
// stop signal or every tick: run mode is refused with the cause, and
// nothing is left captured.
TEST_F(RunTest, HandlesTheOSRefusesEndRunModeWithTheirCause) {
  // A second source, registered after the inventory: the tickers are made
  // in the order registered, the flush ticker last.
  sources_.push_back(Every("heartbeat", 1h, [] {}));
  const platform::Error emfile = platform::Error::FromErrno("timerfd_create", EMFILE);
  const struct {
    const char* what;
    int refuse;  // 0: the signal context, n: the n-th ticker made
    std::string error;
  } cases[] = {
      {"signals", 0, "signal context: eventfd: " + std::string(std::strerror(EMFILE))},
      {"inventory", 1, "inventory ticker: " + emfile.Message()},
      {"a registered source", 2, "heartbeat ticker: " + emfile.Message()},
      {"flush", 3, "flush ticker: " + emfile.Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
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

// A descriptor source without a descriptor would never be served (poll(2)
// skips it): run mode is refused, naming the source.
TEST_F(RunTest, ADescriptorSourceWithoutOneIsRefused) {
  sources_.push_back(Readable("socket", -1, [] {}));
  EXPECT_EQ(Run(), 1);
  const std::vector<std::pair<std::string, std::string>> want = {
      {kNotice, ""}, {"start run mode", "socket: no descriptor"}};
  EXPECT_EQ(Logged(), want);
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

// The service manager hears the counts at every flush and, after the last
// one, the final count with the events lost at the stop; the log says
// nothing more than before.
TEST_F(RunTest, TheLastStatusHoldsTheFinalCounts) {
  testing::HTTPServer server([](const testing::HTTPRequest&) { return testing::HTTPReply{}; });
  cfg_.API.BaseURL = server.URL();
  cfg_.Pipeline.BatchMaxEvents = 2;
  for (int i = 0; i < 5; ++i) ring_->Push(inventory_.Snapshot());
  const std::string address = dir_.Path() + "/notify";
  const testing::ManagerSocket manager(address);
  ASSERT_TRUE(manager.Bound());
  auto notifier = platform::Notifier::Open(address);
  ASSERT_TRUE(notifier) << notifier.error().Message();
  env_.notifier = &*notifier;
  StopAtWait(1);  // no flush tick: the last flush is the only one
  Flusher flush(log_, ring_, cfg_.Pipeline.BatchMaxEvents,
                Backend{"agent-1", emit::NewClient(server.URL(), "", "tok", 5s)});
  EXPECT_EQ(run::Run(log_, cfg_, flush, sources_, env_), 0);

  const std::string target = "STATUS=posting to " + server.URL() + "; ";
  EXPECT_EQ(manager.Receive(),
            "READY=1\n" + target + "no post yet; 0 delivered, 0 dropped, 5 pending");
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  const std::string last = manager.Receive();
  EXPECT_TRUE(last.starts_with(target + "last post ok at ")) << last;
  EXPECT_TRUE(last.ends_with(" (2 events); 2 delivered, 0 dropped, 3 lost, 0 pending")) << last;
  EXPECT_EQ(manager.Receive(0ms), "<nothing>");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"agent running", ""}, {"emitted batch", ""}, {"agent shutting down", ""}};
  EXPECT_EQ(Logged(), want);
}

}  // namespace
}  // namespace agent::run
