// The lookups: the names a request needs, their resolve lines, and the shared lookups held by
// names no nameserver answers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/emit/resolve.h"
#include "internal/platform/os/context.h"

namespace agent::emit {
namespace {

TEST(Lookups, TheNamesLibcurlWouldLookUpForARequest) {
  struct Case {
    std::string what, host;
    int port;
    std::string proxy;
    std::vector<HostPort> want;
  };
  const Case cases[] = {
      {"no proxy: the target", "backend.test", 8443, "", {{"backend.test", 8443}}},
      {"a trailing dot is kept, as libcurl keeps it",
       "backend.test.",
       443,
       "",
       {{"backend.test.", 443}}},
      {"IP literals need no lookup", "192.0.2.7", 443, "", {}},
      {"nor IPv6 ones", "2001:db8::7", 443, "", {}},
      {"libcurl answers localhost itself", "localhost", 80, "", {}},
      {"and names under .localhost", "api.localhost.", 80, "", {}},
      {"a name libcurl converts first stays with libcurl",
       "b\xc3\xbc"
       "cher.test",
       443,
       "",
       {}},
      {"an HTTP proxy: only its host, the target is the proxy's to find",
       "backend.test",
       443,
       "http://proxy.corp:3128",
       {{"proxy.corp", 3128}}},
      {"a proxy without a scheme is an HTTP one on libcurl's port 1080",
       "backend.test",
       443,
       "proxy.corp",
       {{"proxy.corp", 1080}}},
      {"an HTTPS proxy defaults to 443",
       "backend.test",
       443,
       "https://Proxy.Corp",
       {{"proxy.corp", 443}}},
      {"user information is no part of the name",
       "backend.test",
       443,
       "http://u:p@proxy.corp:3128",
       {{"proxy.corp", 3128}}},
      {"a proxy by address: nothing", "backend.test", 443, "http://10.0.0.1:3128", {}},
      {"SOCKS5 resolves the target here, after the proxy",
       "backend.test",
       443,
       "socks5://proxy.corp:1080",
       {{"proxy.corp", 1080}, {"backend.test", 443}}},
      {"SOCKS4 too, also by address",
       "backend.test",
       443,
       "socks4://[::1]:1080",
       {{"backend.test", 443}}},
      {"SOCKS5h and SOCKS4a leave the target to the proxy",
       "backend.test",
       443,
       "socks5h://proxy.corp",
       {{"proxy.corp", 1080}}},
      {"a scheme libcurl refuses for a proxy: no lookup",
       "backend.test",
       443,
       "ftp://proxy.corp:21",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesToResolve(c.host, c.port, c.proxy), c.want) << c.what;
}

TEST(Lookups, ResolveLinesAgeAndBracketIPv6) {
  EXPECT_EQ(ResolveLine({"backend.test", 443}, {"192.0.2.7", "2001:db8::7"}),
            "+backend.test:443:192.0.2.7,[2001:db8::7]");
}

// Lookups of names no nameserver answers, held until released; every other
// name resolves at once. The lookups' threads hold it, so it outlives a test.
struct HeldLookups {
  std::mutex mu;
  std::condition_variable released;
  bool release = false;

  static LookupFunction For(const std::shared_ptr<HeldLookups>& held) {
    return [held](const std::string& host) {
      if (host.starts_with("dead")) {
        std::unique_lock lock(held->mu);
        held->released.wait(lock, [&] { return held->release; });
      }
      return Found{.addresses = {"192.0.2.7"}, .failure = ""};
    };
  }
  void Release() {
    {
      const std::lock_guard lock(mu);
      release = true;
    }
    released.notify_all();
  }
};

// A backend that redirects to names whose lookups never end fills the
// shared lookups; its own name and its proxy's still get theirs.
TEST(Lookups, RedirectNamesNeverTakeTheBackendsOwn) {
  using namespace std::chrono_literals;
  const auto held = std::make_shared<HeldLookups>();
  Resolver resolver(HeldLookups::For(held));
  resolver.AlwaysLookUp("backend.test");
  resolver.AlwaysLookUp("proxy.test");
  const auto& ctx = platform::Context::Background();
  auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  for (std::size_t i = 0; i < kMaxLookups; ++i) {
    const std::string name = "dead-" + std::to_string(i) + ".test";
    auto found = resolver.Addresses(ctx, name, soon(), 20ms);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), "name resolution of " + name + " timed out after 20 ms");
  }
  auto refused = resolver.Addresses(ctx, "dead-more.test", soon(), 20ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "name resolution of dead-more.test: 4 lookups still in progress");
  for (const char* own : {"backend.test", "proxy.test"}) {
    auto found = resolver.Addresses(ctx, own, std::chrono::steady_clock::now() + 5s, 5s);
    ASSERT_TRUE(found) << own << ": " << found.error().Message();
    EXPECT_EQ(*found, std::vector<std::string>{"192.0.2.7"});
  }
  // Once those lookups end, their slots are free again.
  held->Release();
  const auto end = std::chrono::steady_clock::now() + 5s;
  auto again = resolver.Addresses(ctx, "dead-more.test", soon(), 20ms);
  while (!again && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    again = resolver.Addresses(ctx, "dead-more.test", soon(), 20ms);
  }
  EXPECT_TRUE(again);
}

TEST(Lookups, TheNameAConnectionGoesTo) {
  struct Case {
    std::string what, host;
    int port;
    std::string proxy;
    std::optional<HostPort> want;
  };
  const Case cases[] = {
      {"no proxy: the target's", "backend.test", 8443, "", HostPort{"backend.test", 8443}},
      {"an IP literal has no other address", "192.0.2.7", 443, "", std::nullopt},
      {"nor an IPv6 one", "2001:db8::7", 443, "", std::nullopt},
      {"libcurl answers localhost itself", "localhost", 80, "", std::nullopt},
      {"through an HTTP proxy: the proxy's", "backend.test", 443, "http://proxy.corp:3128",
       HostPort{"proxy.corp", 3128}},
      {"through a SOCKS proxy, which gets the target's address: still the proxy's", "backend.test",
       443, "socks5://proxy.corp", HostPort{"proxy.corp", 1080}},
      {"a proxy by address: none, though the target is a name", "backend.test", 443,
       "http://10.0.0.1:3128", std::nullopt},
      {"a proxy setting libcurl refuses: none", "backend.test", 443, "ftp://proxy.corp",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionName(c.host, c.port, c.proxy), c.want) << c.what;
}

TEST(Lookups, TheConnectedAddressIsStillInTheAnswer) {
  struct Case {
    std::string what, connected;
    std::vector<std::string> answer;
    bool want;
  };
  const Case cases[] = {
      {"the one address", "192.0.2.7", {"192.0.2.7"}, true},
      {"one of several, in any place",
       "192.0.2.7",
       {"2001:db8::1", "192.0.2.9", "192.0.2.7"},
       true},
      {"moved", "192.0.2.7", {"192.0.2.8"}, false},
      {"moved among several", "192.0.2.7", {"192.0.2.70", "192.0.2.8", "2001:db8::7"}, false},
      {"no address left", "192.0.2.7", {}, false},
      {"IPv6 written two ways is one address", "2001:db8::7", {"2001:0db8:0:0:0:0:0:7"}, true},
      {"a scope names no other host", "fe80::1%eth0", {"fe80::1"}, true},
      {"an IPv4-mapped address is another address", "192.0.2.7", {"::ffff:192.0.2.7"}, false},
      {"an answer that is no address matches nothing", "192.0.2.7", {"backend.test"}, false},
      {"libcurl could not tell: nothing says it moved", "", {"192.0.2.8"}, true},
      {"nor when it is unreadable", "not an address", {"192.0.2.8"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(StillAnswered(c.connected, c.answer), c.want) << c.what;
}

// A lookup begun ahead of need never makes its caller wait: it is read once
// it is in, and a failure reads as the system's reason.
TEST(Lookups, ALookupBegunIsReadOnceItIsIn) {
  using namespace std::chrono_literals;
  const auto held = std::make_shared<HeldLookups>();
  Resolver resolver([held](const std::string& host) {
    Found found = HeldLookups::For(held)(host);
    if (host.starts_with("dead-gone")) return Found{.addresses = {}, .failure = "gone"};
    return found;
  });
  auto pending = resolver.Begin("dead-slow.test");
  ASSERT_TRUE(pending);
  auto failing = resolver.Begin("dead-gone.test");
  ASSERT_TRUE(failing);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pending->Done()) << "the lookup is still held";
  held->Release();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!(pending->Done() && failing->Done()) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pending->Done());
  auto answer = pending->Answer();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, std::vector<std::string>{"192.0.2.7"});
  ASSERT_TRUE(failing->Done());
  auto failed = failing->Answer();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "name resolution of dead-gone.test failed: gone");
}

}  // namespace
}  // namespace agent::emit
