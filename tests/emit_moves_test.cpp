// The address-move watch: a connection is kept while its name still answers with its address and
// left at the post after a move, with lookups answered by the test; they run beside the posts, an
// answer too old is not taken, and the lifetime still bounds a connection whose address holds.
// `make test-tsan` runs these under ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/emit/engine.h"
#include "internal/agent/emit/moves.h"
#include "internal/agent/emit/pool.h"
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

// A client's engine against servers of its own, with the proxy environment
// cleared.
using MovesTest = ClientTest;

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
TEST_F(MovesTest, AConnectionIsKeptWhileItsAddressIsStillItsNames) {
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
TEST_F(MovesTest, ALookupThatNeverEndsHoldsNoPost) {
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
TEST_F(MovesTest, TheNewConnectionTakesTheAnswerThatMovedIt) {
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
TEST_F(MovesTest, AnAnswerOlderThanTheCacheTimeIsNotTaken) {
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
TEST_F(MovesTest, AConnectionInUseIsGivenUpAtItsLifetime) {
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

}  // namespace
}  // namespace agent::emit
