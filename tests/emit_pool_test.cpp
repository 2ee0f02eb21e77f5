// The connection pool that every call shares: connections are reused, a dead reused one does not
// make a batch go out twice, and concurrent calls take turns. With an idle period short enough for
// a test, the idle closer closes what sat idle, never what a post is using, and lets the client go
// at once. `make test-tsan` runs these under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/emit/client.h"
#include "internal/agent/emit/engine.h"
#include "internal/platform/os/context.h"
#include "tests/support/client_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::emit {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(ClientTest, ConnectionIsReusedAcrossCalls) {
  std::atomic<int> calls = 0;
  HTTPServer server([&calls](const HTTPRequest&) { return Status(++calls % 2 ? 200 : 204); });
  auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(*client), "");
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Connections(), 1);
}

// A reused connection that dies before the answer must not make libcurl
// post the batch a second time on a new one: the backend may have taken it.
TEST_F(ClientTest, DeadReusedConnectionIsNotPostedAgain) {
  std::atomic<int> calls = 0;
  HTTPServer server([&calls](const HTTPRequest&) {
    if (++calls == 1) return Status(200);
    HTTPReply reset;
    reset.mode = HTTPReply::Mode::Reset;
    return reset;
  });
  auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
  ASSERT_EQ(Send(*client), "");
  EXPECT_TRUE(Send(*client).starts_with("emit: post events: "));
  // Two requests on one connection when it was reused (a slow machine may
  // make a new one instead): never a third.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ClientTest, ConcurrentCallsAllComplete) {
  HTTPServer server(Always(Status(200)));
  auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = Send(*client); });
  }
  for (const auto& r : results) EXPECT_EQ(r, "");
  EXPECT_EQ(server.Requests().size(), 4u);
}

// Short enough for a test, and well below the one second that libcurl's
// own limit on reuse (CURLOPT_MAXAGE_CONN, whole seconds) comes to: a new
// connection after an idle gap of kGap is the closer's doing.
constexpr auto kIdlePeriod = 100ms;
constexpr auto kGap = 600ms;

// A client's engine with a short idle period, against one server.
class PoolTest : public ClientTest {
 protected:
  HTTPServer server_{Always(Status(200))};
};

TEST_F(PoolTest, AConnectionIdleForThePeriodIsClosed) {
  Engine http(5s, server_.URL() + "/v1/agent/events", kToken,
              HandleOptions{.idlePeriod = kIdlePeriod});
  EXPECT_EQ(Post(http), 200);
  EXPECT_EQ(Post(http), 200);
  EXPECT_EQ(server_.Connections(), 1) << "back-to-back posts share one connection";
  std::this_thread::sleep_for(kGap);
  EXPECT_EQ(Post(http), 200);
  EXPECT_EQ(server_.Connections(), 2) << "the idle connection was kept";
  // The closer runs on after it closed once.
  std::this_thread::sleep_for(kGap);
  EXPECT_EQ(Post(http), 200);
  EXPECT_EQ(server_.Connections(), 3);
}

// Posts from several threads, with pauses about as long as the idle period
// between them, so that the closer closes the pool between some of them and
// wakes while others are under way.
TEST_F(PoolTest, PostsFromSeveralThreadsMeetTheCloser) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 12;
  Engine http(10s, server_.URL() + "/v1/agent/events", kToken,
              HandleOptions{.idlePeriod = kIdlePeriod});
  std::vector<int> succeeded(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&http, &succeeded, t] {
        for (int i = 0; i < kPosts; ++i) {
          if (Post(http) == 200) ++succeeded[t];
          std::this_thread::sleep_for(kIdlePeriod * ((i + t) % 3) / 2);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(succeeded[t], kPosts) << "thread " << t;
  EXPECT_EQ(server_.Requests().size(), std::size_t{kThreads} * kPosts);
  const int connections = server_.Connections();
  std::this_thread::sleep_for(kGap);
  EXPECT_EQ(Post(http), 200);
  EXPECT_EQ(server_.Connections(), connections + 1);
}

TEST_F(PoolTest, DestructionDoesNotWaitForTheIdlePeriod) {
  struct Case {
    const char* name;
    Clock::duration idlePeriod;
    // How long after the post the client goes.
    Clock::duration after;
  };
  const Case cases[] = {
      {"the closer waits for the whole default period", kIdleConnectionLimit, 0ms},
      {"the closer waits for a due time of a long period", 30s, 200ms},
      {"the closer has closed the pool and waits for the next call", kIdlePeriod, kGap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_unique<Engine>(5s, server_.URL() + "/v1/agent/events", kToken,
                                         HandleOptions{.idlePeriod = c.idlePeriod});
    EXPECT_EQ(Post(*http), 200);
    std::this_thread::sleep_for(c.after);
    const auto start = Clock::now();
    http.reset();
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace agent::emit
