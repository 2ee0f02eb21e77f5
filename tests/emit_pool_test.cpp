// The connection pool that every call shares: connections are reused, a dead reused one does not
// make a batch go out twice, and concurrent calls take turns.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/agent/emit/client.h"
#include "internal/platform/os/context.h"
#include "tests/support/client_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::emit {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

TEST_F(ClientTest, ConnectionIsReusedAcrossCalls) {
  std::atomic<int> calls = 0;
  HTTPServer server([&calls](const HTTPRequest&) { return Status(++calls % 2 ? 200 : 204); });
  auto client = NewClient(server.URL(), "", kToken, 5s);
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
  auto client = NewClient(server.URL(), "", kToken, 5s);
  ASSERT_EQ(Send(*client), "");
  EXPECT_TRUE(Send(*client).starts_with("emit: post events: "));
  // Two requests on one connection when it was reused (a slow machine may
  // make a new one instead): never a third.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ClientTest, ConcurrentCallsAllComplete) {
  HTTPServer server(Always(Status(200)));
  auto client = NewClient(server.URL(), "", kToken, 5s);
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = Send(*client); });
  }
  for (const auto& r : results) EXPECT_EQ(r, "");
  EXPECT_EQ(server.Requests().size(), 4u);
}

}  // namespace
}  // namespace agent::emit
