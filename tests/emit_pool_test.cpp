// The connection pool that every call shares: connections are reused, a dead reused one does not
// make a batch go out twice, and concurrent calls take turns. With an idle period short enough for
// a test, the idle closer closes what sat idle, never what a post is using, and lets the client go
// at once. With lookups answered by the test, a connection is kept while its name still has its
// address and left at the post after a move. `make test-tsan` runs these under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/emit/client.h"
#include "internal/agent/emit/engine.h"
#include "internal/agent/emit/resolve.h"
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

std::optional<int> Post(Engine& http) {
  auto status = http.Post(Context::Background(), SampleBody());
  if (!status) {
    ADD_FAILURE() << status.error().Message();
    return std::nullopt;
  }
  return *status;
}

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

// Lookups answered with one address that a test moves at will, and the
// names asked, in order. The lookups' threads hold it: it outlives a test.
struct Answers {
  std::mutex mu;
  std::string address = "127.0.0.1";
  std::vector<std::string> asked;
  // While set, a lookup waits until it is cleared.
  bool hold = false;
  std::condition_variable released;

  static LookupFunction For(const std::shared_ptr<Answers>& answers) {
    return [answers](const std::string& host) {
      std::unique_lock lock(answers->mu);
      answers->asked.push_back(host);
      answers->released.wait(lock, [&] { return !answers->hold; });
      return Found{.addresses = {answers->address}, .failure = ""};
    };
  }
  void Set(std::string to, bool held = false) {
    {
      const std::lock_guard lock(mu);
      address = std::move(to);
      hold = held;
    }
    released.notify_all();
  }
  std::vector<std::string> Asked() {
    const std::lock_guard lock(mu);
    return asked;
  }
  // Waits a while for the `n`th lookup to have been asked and answered.
  void AwaitAnswered(std::size_t n) {
    const auto end = Clock::now() + 5s;
    while (Asked().size() < n && Clock::now() < end) std::this_thread::sleep_for(10ms);
    // Answered a moment after it was asked.
    std::this_thread::sleep_for(100ms);
  }
};

// Short enough for a test: the name is looked up again a second after its
// last lookup (libcurl keeps the addresses as long).
constexpr auto kLookupKept = 1s;

// The address a name moves to: still the test server's (127.0.0.1 reached
// as an IPv4-mapped IPv6 address), but another address than the one the
// connection was made to.
constexpr const char* kMovedAddress = "::ffff:127.0.0.1";

// A connection is kept while its name still answers with its address, and
// given up at the post after the answer that no longer has it; a connection
// to an IP literal never needs a lookup, and through a proxy the proxy's
// name is the one that counts.
TEST_F(PoolTest, AConnectionIsKeptWhileItsAddressIsStillItsNames) {
  struct Case {
    const char* name;
    // The server is the target, or the proxy for a target that is a name.
    const char* host;
    bool proxy;
    const char* movesTo;
    int connections;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> backend(2, "backend.test");
  const std::vector<std::string> proxy(2, "proxy.test");
  const Case cases[] = {
      {"the name keeps its address: the connection is kept", "backend.test", false, "127.0.0.1", 1,
       backend},
      {"the name moved: the post after the answer connects anew", "backend.test", false,
       kMovedAddress, 2, backend},
      {"an IP literal is never looked up", "127.0.0.1", false, kMovedAddress, 1, {}},
      {"through a proxy that keeps its address: kept", "proxy.test", true, "127.0.0.1", 1, proxy},
      {"through a proxy whose name moved: connected anew", "proxy.test", true, kMovedAddress, 2,
       proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server(Always(Status(200)));
    const std::string at = std::string(c.host) + ":" + std::to_string(server.Port());
    std::string target = "http://" + at + "/v1/agent/events";
    if (c.proxy) {
      env_.Set("HTTP_PROXY", "http://" + at);
      target = "http://backend.test:9/v1/agent/events";
    }
    auto answers = std::make_shared<Answers>();
    Engine http(5s, target, kToken,
                HandleOptions{.lookupKept = kLookupKept, .lookup = Answers::For(answers)});
    if (c.proxy) env_.Unset("HTTP_PROXY");
    EXPECT_EQ(Post(http), 200);
    answers->Set(c.movesTo);
    // The pool looks the name up again once libcurl's cache has let it go,
    // with no post to wait for.
    if (c.asked.empty()) std::this_thread::sleep_for(kLookupKept + 100ms);
    answers->AwaitAnswered(c.asked.size());
    EXPECT_EQ(answers->Asked(), c.asked);
    // The next post takes the answer, and the one after keeps what it left.
    EXPECT_EQ(Post(http), 200);
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_EQ(Post(http), 200);
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_EQ(server.Requests().size(), 3u);
    // The connection to the old address is not left open beside the new.
    const auto end = Clock::now() + 2s;
    while (server.Open() > 1 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.Open(), 1);
  }
}

// The lookup made for a connection in use runs beside the posts: one that
// never ends holds none of them, and the connection is kept meanwhile.
TEST_F(PoolTest, ALookupThatNeverEndsHoldsNoPost) {
  HTTPServer server(Always(Status(200)));
  auto answers = std::make_shared<Answers>();
  Engine http(5s, "http://backend.test:" + std::to_string(server.Port()) + "/v1/agent/events",
              kToken, HandleOptions{.lookupKept = kLookupKept, .lookup = Answers::For(answers)});
  EXPECT_EQ(Post(http), 200);
  answers->Set(kMovedAddress, /*held=*/true);
  std::this_thread::sleep_for(kLookupKept + 100ms);
  for (int i = 0; i < 4; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(Post(http), 200);
    EXPECT_LT(Clock::now() - start, 1s) << "post " << i << " waited on the lookup";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(answers->Asked().size(), 2u) << "one lookup at a time";
  answers->Set(kMovedAddress);
}

// The answer that moved the connection is libcurl's too: the new connection
// needs no lookup of its own, which here would never end.
TEST_F(PoolTest, TheNewConnectionTakesTheAnswerThatMovedIt) {
  HTTPServer server(Always(Status(200)));
  auto answers = std::make_shared<Answers>();
  Engine http(2s, "http://backend.test:" + std::to_string(server.Port()) + "/v1/agent/events",
              kToken, HandleOptions{.lookupKept = kLookupKept, .lookup = Answers::For(answers)});
  EXPECT_EQ(Post(http), 200);
  answers->Set(kMovedAddress);
  answers->AwaitAnswered(2);
  answers->Set(kMovedAddress, /*held=*/true);
  EXPECT_EQ(Post(http), 200);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(answers->Asked().size(), 2u);
  answers->Set(kMovedAddress);
}

// An answer that sat unread for longer than libcurl keeps one is not taken:
// the name may have moved back since. The next post looks it up again.
TEST_F(PoolTest, AnAnswerOlderThanTheCacheTimeIsNotTaken) {
  HTTPServer server(Always(Status(200)));
  auto answers = std::make_shared<Answers>();
  Engine http(5s, "http://backend.test:" + std::to_string(server.Port()) + "/v1/agent/events",
              kToken, HandleOptions{.lookupKept = kLookupKept, .lookup = Answers::For(answers)});
  EXPECT_EQ(Post(http), 200);
  answers->Set(kMovedAddress);
  answers->AwaitAnswered(2);
  answers->Set("127.0.0.1");
  std::this_thread::sleep_for(kLookupKept + 100ms);
  EXPECT_EQ(Post(http), 200);
  answers->AwaitAnswered(3);
  EXPECT_EQ(Post(http), 200);
  EXPECT_EQ(server.Connections(), 1) << "a stale answer moved the connection";
  EXPECT_EQ(answers->Asked().size(), 3u);
}

// However steady its address, a connection in use is given up once it is
// older than its lifetime, a backstop (libcurl counts whole seconds: older
// than 1 s is 2 s); without it, lookups every second keep it.
TEST_F(PoolTest, AConnectionInUseIsGivenUpAtItsLifetime) {
  struct Case {
    const char* name;
    Clock::duration lifetime;
    int connections;
  };
  const Case cases[] = {
      {"the default lifetime: one connection", kConnectionLifetime, 1},
      {"a lifetime of a second: a new connection within three", 1s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server(Always(Status(200)));
    auto answers = std::make_shared<Answers>();
    Engine http(
        5s, "http://backend.test:" + std::to_string(server.Port()) + "/v1/agent/events", kToken,
        HandleOptions{
            .lifetime = c.lifetime, .lookupKept = kLookupKept, .lookup = Answers::For(answers)});
    const auto end = Clock::now() + 3s;
    int posts = 0;
    while (Clock::now() < end) {
      EXPECT_EQ(Post(http), 200);
      ++posts;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(posts));
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_GE(answers->Asked().size(), 3u) << "the name was not looked up every second";
  }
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
