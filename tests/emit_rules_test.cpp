// The client's rules checked as plain functions, without sockets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // One slash: a lenient parser finds a host where there is only a path.
      {"http", "127.0.0.1", "http:/127.0.0.1:8080/v1", "no host in request URL"},
      {"https", "127.0.0.1", "HTTPS:/127.0.0.1/v1", "no host in request URL"},
      {"http", "127.0.0.1", "http:127.0.0.1/v1", "no host in request URL"},
      // References without a scheme are resolved against a URL with a host.
      {"http", "backend.test", "/v1/next", ""},
      {"http", "backend.test", "next", ""},
      {"http", "other.test", "//other.test/v1", ""},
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

TEST(Redirect, AuthorizationGoesToTheFirstHostAndItsSubdomainsNeverInClearAfterTLS) {
  struct Hop {
    std::string scheme, host;
    bool carried;
  };
  struct Case {
    const char* name;
    bool haveToken;
    std::vector<Hop> hops;  // the first one is the first request
  };
  const Case cases[] = {
      {"same host", true, {{"http", "backend.test", true}, {"http", "backend.test", true}}},
      {"sub-domain", true, {{"http", "backend.test", true}, {"http", "eu.backend.test", true}}},
      {"other host", true, {{"http", "backend.test", true}, {"http", "other.test", false}}},
      {"suffix only", true, {{"http", "backend.test", true}, {"http", "evilbackend.test", false}}},
      {"parent domain", true, {{"http", "eu.backend.test", true}, {"http", "backend.test", false}}},
      {"no token", false, {{"http", "backend.test", false}, {"http", "backend.test", false}}},
      {"https to http", true, {{"https", "backend.test", true}, {"http", "backend.test", false}}},
      {"https to https", true, {{"https", "backend.test", true}, {"https", "backend.test", true}}},
      {"http to https", true, {{"http", "backend.test", true}, {"https", "backend.test", true}}},
      {"back to http later",
       true,
       {{"http", "backend.test", true},
        {"https", "backend.test", true},
        {"http", "backend.test", false},
        {"https", "backend.test", true}}},
  };
  for (const auto& c : cases) {
    TokenRule rule(c.haveToken, c.hops.front().host);
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      const Hop& hop = c.hops[i];
      EXPECT_EQ(rule.Allow(hop.scheme, hop.host), hop.carried) << c.name << ", request " << i + 1;
    }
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

TEST(HeaderValue, TokenCheckNamesTheProblemNotTheToken) {
  struct Case {
    std::string token, want;
  };
  const Case cases[] = {
      {"plain-token", ""},
      {std::string(983040 - 7, 't'), ""},
      {std::string(983040 - 6, 't'),
       "Authorization header too large (983041 bytes, at most 983040)"},
      {"tok\nen", "invalid header value for \"Authorization\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckToken(c.token).Message(), c.want) << c.token.size();
  }
}

// A pin list is held to kMaxPins, a limit below what any libcurl version
// takes, with the pin's own message; each pin of it is still checked.
TEST(Pin, AListHoldsAtMostTheLimit) {
  const std::string pin = "sha256//" + std::string(42, 'A') + "A=";
  auto list = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? ";" : "") + pin;
    return out;
  };
  const std::string tooMany =
      "public key pin list holds more than " + std::to_string(kMaxPins) + " pins";
  struct Case {
    const char* what;
    std::string pin;
    std::string want;
  };
  const Case cases[] = {
      {"nothing pinned", "", ""},
      {"one pin", pin, ""},
      {"the longest list", list(kMaxPins), ""},
      {"one pin more", list(kMaxPins + 1), tooMany},
      {"as many as libcurl 8.14 fails on", list(200), tooMany},
      {"the last pin of a long list is still checked", list(kMaxPins - 1) + ";sha256//x",
       "public key pin is not sha256// followed by the base64 of a SHA-256 digest (44 "
       "characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Error err = CheckPin(c.pin);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Is(platform::ErrorKind::Refused), !c.want.empty());
  }
}

}  // namespace
}  // namespace agent::emit
