// The connection pool's idle closer, with an idle period short enough for a
// test: it closes what sat idle, never what a post is using, and lets the
// client go at once. `make test-tsan` runs these under ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/emit/http.h"
#include "internal/platform/os/context.h"
#include "tests/support/http_server.h"

namespace agent::emit {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::HTTPReply;
using testing::HTTPRequest;
using testing::HTTPServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "s3cr3t-token";
constexpr const char* kBody = R"({"agent_id":"agent-1","sent_at":"","events":[]})";

// Short enough for a test, and well below the one second that libcurl's
// own limit on reuse (CURLOPT_MAXAGE_CONN, whole seconds) comes to: a new
// connection after an idle gap of kGap is the closer's doing.
constexpr auto kIdlePeriod = 100ms;
constexpr auto kGap = 600ms;

std::optional<int> Post(HTTP& http) {
  auto status = http.Call(Context::Background(), kBody, kToken);
  if (!status) {
    ADD_FAILURE() << status.error().Message();
    return std::nullopt;
  }
  return *status;
}

// The server is reached directly, whatever proxy the machine names.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) env_.Unset(name);
  }
  HTTPServer server_{[](const HTTPRequest&) { return HTTPReply{}; }};
  testing::ScopedEnv env_;
};

TEST_F(PoolTest, AConnectionIdleForThePeriodIsClosed) {
  HTTP http(5s, server_.URL() + "/v1/agent/events", kIdlePeriod);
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
  HTTP http(10s, server_.URL() + "/v1/agent/events", kIdlePeriod);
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
  EXPECT_EQ(server_.Requests().size(), std::size_t{kThreads * kPosts});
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
    auto http = std::make_unique<HTTP>(5s, server_.URL() + "/v1/agent/events", c.idlePeriod);
    EXPECT_EQ(Post(*http), 200);
    std::this_thread::sleep_for(c.after);
    const auto start = Clock::now();
    http.reset();
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace agent::emit
