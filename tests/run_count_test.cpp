// The counts of the flush through the faults of delivery: each row a run of
// pushes and flushes against a loopback backend that answers as the row
// says, ended as the process ends (a last flush, the rest abandoned). After
// every step the counts add up; at the end they are what the row says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/run/flush.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::run {
namespace {

using namespace std::chrono;
using Mode = testing::HTTPReply::Mode;

// Every post's time limit: the rows whose backend is silent or slow wait
// this long.
constexpr auto kPostLimit = 1s;

// The backend's answer to one post, and what happens meanwhile in the agent.
struct Answer {
  testing::HTTPReply reply;
  int pushDuring = 0;  // events the agent makes while the post waits
  bool stop = false;   // SIGTERM arrives while the post waits
};

// `status` after `delay`, or no answer at all (Mode::Silent).
Answer Answered(int status, milliseconds delay = {}) {
  Answer a;
  a.reply.status = status;
  a.reply.delay = delay;
  return a;
}
Answer Silent(bool stop) {
  Answer a;
  a.reply.mode = Mode::Silent;
  a.stop = stop;
  return a;
}
Answer PushDuring(int n, int status) {
  Answer a = Answered(status);
  a.pushDuring = n;
  return a;
}
const Answer kOK = Answered(200);
const Answer kRefused = Answered(503);
const Answer kSilent = Silent(false);
const Answer kStopDuringPost = Silent(true);

struct Step {
  enum class Do {
    Push,   // `n` events made
    Flush,  // a flush tick, with the run's signal context
    End,    // the last flush, uncancelled, then the rest abandoned
  } what;
  int n = 0;
};
constexpr Step Push(int n) { return {Step::Do::Push, n}; }
constexpr Step kFlush{Step::Do::Flush};
constexpr Step kEnd{Step::Do::End};

std::string Show(const EventCounts& c) {
  return "made " + std::to_string(c.made) + ", delivered " + std::to_string(c.delivered) +
         ", dropped " + std::to_string(c.dropped) + ", lost " + std::to_string(c.lost) +
         ", pending " + std::to_string(c.pending) + (c.ended ? ", ended" : "");
}

pipeline::Event Made() {
  pipeline::Event e;
  e.Type = "test.count";
  e.Severity = "informational";
  e.Source = "test";
  return e;
}

TEST(Counts, AddUpThroughTheFaultsOfDelivery) {
  struct Case {
    std::string why;
    int64_t ringMax;
    int64_t batchMax;
    std::vector<Answer> answers;  // the n-th post's; past the end, the last
    std::vector<Step> steps;
    EventCounts want;
    std::size_t posted;  // events the backend received, repeats included
  };
  const Case cases[] = {
      {"the ring overflows during an outage: the oldest are dropped, the rest delivered",
       4,
       10,
       {kRefused, kRefused, kOK},
       {Push(3), kFlush, Push(3), kFlush, kFlush, kEnd},
       {.made = 6, .delivered = 4, .dropped = 2, .ended = true},
       3 + 4 + 4},
      {"events made during a failed post fill the ring: putting the batch back drops them",
       4,
       4,
       {PushDuring(3, 503), kOK},
       {Push(4), kFlush, kFlush, kEnd},
       {.made = 7, .delivered = 4, .dropped = 3, .ended = true},
       4 + 4},
      {"SIGTERM during a post: the last flush delivers the batch put back",
       16,
       50,
       {kStopDuringPost, kOK},
       {Push(1), kFlush, kEnd},
       {.made = 1, .delivered = 1, .ended = true},
       1 + 1},
      {"SIGTERM during a post to a backend that never answers: lost at the stop",
       16,
       50,
       {kStopDuringPost, kSilent},
       {Push(1), kFlush, kEnd},
       {.made = 1, .lost = 1, .ended = true},
       1 + 1},
      {"a stop with more pending than one batch: the rest is lost",
       16,
       3,
       {kOK},
       {Push(7), kEnd},
       {.made = 7, .delivered = 3, .lost = 4, .ended = true},
       3},
      {"a failed one-shot post: its batch is lost",
       16,
       50,
       {kRefused},
       {Push(1), kEnd},
       {.made = 1, .lost = 1, .ended = true},
       1},
      {"a time-out after the backend stored the batch: posted twice, delivered once",
       16,
       50,
       {Answered(200, duration_cast<milliseconds>(kPostLimit) + 500ms), kOK},
       {Push(2), kFlush, kFlush, kEnd},
       {.made = 2, .delivered = 2, .ended = true},
       2 + 2},
  };
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const platform::Logger log(devnull);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ring = pipeline::NewRing(c.ringMax);
    const platform::Context signal = platform::Context::WithCancel();
    std::atomic<std::size_t> posts{0};
    testing::HTTPServer server([&](const testing::HTTPRequest&) {
      const Answer& a = c.answers[std::min(posts++, c.answers.size() - 1)];
      for (int i = 0; i < a.pushDuring; ++i) ring->Push(Made());
      if (a.stop) signal.Cancel();
      return a.reply;
    });
    Flusher flush(log, ring, c.batchMax,
                  Backend{"agent-1", emit::NewClient(server.URL(), "", "tok", kPostLimit)});
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::Do::Push:
          for (int i = 0; i < step.n; ++i) ring->Push(Made());
          break;
        case Step::Do::Flush:
          flush.Flush(signal);
          break;
        case Step::Do::End:
          flush.Flush(platform::Context::Background());
          flush.Abandon();
          break;
      }
      ASSERT_TRUE(AddsUp(flush.Counts())) << Show(flush.Counts());
    }
    EXPECT_EQ(Show(flush.Counts()), Show(c.want));
    std::size_t posted = 0;
    for (const auto& req : server.Requests()) posted += testing::PostedEvents(req.body).size();
    EXPECT_EQ(posted, c.posted);
  }
  ::close(devnull);
}

// Printed locally, an event is delivered only once its line went out: a
// standard output that takes nothing more (a non-blocking pipe whose reader
// stalled) leaves that event and the rest of the batch pending, in order,
// for a later flush to print.
TEST(Counts, APrintedEventIsDeliveredOnlyWhenItsLineWentOut) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // One page: room for one line of the three, each over half of it.
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  auto drain = [&] {
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  };
  auto ring = pipeline::NewRing(16);
  for (const char* type : {"first", "second", "third"}) {
    pipeline::Event e = Made();
    e.Type = type;
    e.Host.Labels = std::map<std::string, std::string>{{"pad", std::string(2100, 'p')}};
    ring->Push(e);
  }
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const platform::Logger log(devnull);
  Flusher flush(log, ring, 50, Backend{});

  const int savedStdout = ::dup(1);
  if (savedStdout < 0) {
    ADD_FAILURE() << "dup: " << std::strerror(errno);
    return;
  }
  ::dup2(fds[1], 1);
  flush.Flush(platform::Context::Background());
  const EventCounts stalled = flush.Counts();
  const std::string once = drain();
  // The reader is back, with room for the rest.
  ::fcntl(fds[1], F_SETPIPE_SZ, 65536);
  flush.Flush(platform::Context::Background());
  const EventCounts resumed = flush.Counts();
  const std::string twice = drain();
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(devnull);

  EXPECT_EQ(Show(stalled), Show({.made = 3, .delivered = 1, .pending = 2}));
  EXPECT_EQ(Show(resumed), Show({.made = 3, .delivered = 3}));
  auto types = [](const std::string& out) {
    std::vector<std::string> found;
    for (std::size_t at = 0; (at = out.find(R"("type":")", at)) != std::string::npos;) {
      at += 8;
      found.push_back(out.substr(at, out.find('"', at) - at));
    }
    return found;
  };
  EXPECT_EQ(types(once), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(once.ends_with("}\n"));
  EXPECT_EQ(types(twice), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 2);
}

}  // namespace
}  // namespace agent::run
