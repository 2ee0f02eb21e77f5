// The client's rules checked as plain functions, without sockets.

#include <gtest/gtest.h>

#include <string>

#include "internal/agent/emit/rules.h"

namespace agent::emit {
namespace {

TEST(CheckTarget, OnlyHTTPAndHTTPSWithAHost) {
  struct Case {
    std::string scheme, host, text, want;
  };
  const Case cases[] = {
      {"http", "backend.test", "http://backend.test/v1", ""},
      {"https", "backend.test", "https://backend.test:8443/v1", ""},
      {"ftp", "backend.test", "ftp://backend.test/v1", "unsupported protocol scheme \"ftp\""},
      {"", "", "backend.test/v1", "unsupported protocol scheme \"\""},
      {"http", "", "http:///v1", "no host in request URL"},
      // A lenient parser takes the path for the host; the authority is empty.
      {"http", "v1", "http:///v1", "no host in request URL"},
      {"http", "v1", "http://:8080/v1", "no host in request URL"},
      {"http", "v1", "http://user@/v1", "no host in request URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTarget(c.scheme, c.host, c.text).Message(), c.want) << c.text;
  }
}

TEST(Redirect, WhichStatusIsFollowedAndWithWhichMethod) {
  struct Case {
    int status;
    bool redirect;
    bool postAfterPost;
  };
  const Case cases[] = {
      {301, true, false}, {302, true, false}, {303, true, false}, {307, true, true},
      {308, true, true},  {300, false, true}, {304, false, true}, {200, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRedirect(c.status), c.redirect) << c.status;
    if (c.redirect) {
      EXPECT_EQ(PostAfterRedirect(c.status, true), c.postAfterPost) << c.status;
      EXPECT_FALSE(PostAfterRedirect(c.status, false)) << "a GET stays a GET after " << c.status;
    }
  }
}

TEST(Redirect, AuthorizationGoesToTheFirstHostAndItsSubdomains) {
  struct Case {
    bool haveToken;
    std::string host, first;
    bool want;
  };
  const Case cases[] = {
      {true, "backend.test", "backend.test", true},
      {true, "eu.backend.test", "backend.test", true},
      {true, "other.test", "backend.test", false},
      {true, "evilbackend.test", "backend.test", false},
      {true, "backend.test", "eu.backend.test", false},
      {false, "backend.test", "backend.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Authorize(c.haveToken, c.host, c.first), c.want) << c.host << " after " << c.first;
  }
}

TEST(HeaderValue, ControlCharactersButTabAreRefused) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"plain-token", true},
      {"with\ttab", true},
      {"", true},
      {"caf\xc3\xa9", true},
      {"line\nfeed", false},
      {"carriage\rreturn", false},
      {std::string("nul\0x", 5), false},
      {std::string(1, '\x7f'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHeaderValue(c.value), c.valid) << c.value;
}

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
    EXPECT_EQ(ProxyFor(env, c.scheme, c.host), c.want) << c.scheme << "://" << c.host;
  }
}

}  // namespace
}  // namespace agent::emit
