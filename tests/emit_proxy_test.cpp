// The proxy choice: which proxy a request takes, and NO_PROXY as operators write it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/emit/proxy.h"

namespace agent::emit {
namespace {

TEST(Proxy, ChosenBySchemeAndNeverForTheLocalHost) {
  const ProxyEnvironment env{"http://plain-proxy:3128", "http://tls-proxy:3128", ""};
  struct Case {
    std::string scheme, host, want;
  };
  const Case cases[] = {
      {"http", "backend.test", "http://plain-proxy:3128"},
      {"https", "backend.test", "http://tls-proxy:3128"},
      {"http", "localhost", ""},
      {"https", "127.0.0.1", ""},
      {"http", "127.9.9.9", ""},
      {"http", "::1", ""},
      {"http", "::ffff:127.0.0.1", ""},
      {"http", "128.0.0.1", "http://plain-proxy:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(env, c.scheme, c.host, 80), c.want) << c.scheme << "://" << c.host;
  }
  const ProxyEnvironment bypassing{"http://plain-proxy:3128", "", "*.corp.example"};
  EXPECT_EQ(ProxyFor(bypassing, "http", "api.corp.example", 80), "");
  EXPECT_EQ(ProxyFor(bypassing, "http", "api.other.example", 80), "http://plain-proxy:3128");
}

TEST(Proxy, NoProxyAsOperatorsWriteIt) {
  struct Case {
    std::string list, host;
    int port;
    bool bypass;
  };
  const Case cases[] = {
      {"", "backend.test", 443, false},
      // A domain, with or without a leading dot or star: itself and below.
      {"corp.example", "corp.example", 443, true},
      {"corp.example", "api.corp.example", 443, true},
      {"corp.example", "notcorp.example", 443, false},
      {".corp.example", "corp.example", 443, true},
      {".corp.example", "a.b.corp.example", 443, true},
      {"*.corp.example", "api.corp.example", 443, true},
      {"*.corp.example", "corp.example", 443, true},
      {"*.corp.example", "xcorp.example", 443, false},
      {"*.backend.test", "eu.backend.test", 8443, true},
      // Case and trailing dots do not matter.
      {"Corp.Example.", "API.corp.example", 443, true},
      {"corp.example", "api.corp.example.", 443, true},
      // host:port bypasses that port only.
      {"backend.test:8443", "backend.test", 8443, true},
      {"backend.test:8443", "backend.test", 443, false},
      {"backend.test:bad", "backend.test", 443, false},
      // "*" alone or as one entry of a list.
      {"*", "anything.test", 80, true},
      {"other.test,*", "backend.test", 80, true},
      {"*,other.test", "backend.test", 80, true},
      // Lists with spaces around the entries, or only spaces between them.
      {" other.test , backend.test ", "backend.test", 443, true},
      {"other.test backend.test", "backend.test", 443, true},
      {" , ,", "backend.test", 443, false},
      // IP addresses and CIDR ranges match IP literals, never names.
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.4.0/22", "192.168.7.255", 80, true},
      {"192.168.4.0/22", "192.168.8.0", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"10.1.2.3:8080", "10.1.2.3", 8080, true},
      {"10.1.2.3:8080", "10.1.2.3", 80, false},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"[2001:db8::1]", "2001:db8::1", 443, true},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443, true},
      {"[2001:db8::1]:8443", "2001:db8::1", 443, false},
      {"2001:db8::/32", "2001:db8:ffff::5", 443, true},
      {"2001:db8::/32", "2001:db9::5", 443, false},
      {"fd00::/8", "fdab::1", 443, true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.bypass)
        << "NO_PROXY=\"" << c.list << "\" for " << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace agent::emit
