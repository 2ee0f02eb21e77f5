// The client's rules checked as plain functions, without sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/emit/proxy.h"
#include "internal/agent/emit/redact.h"
#include "internal/agent/emit/resolve.h"
#include "internal/agent/emit/response.h"
#include "internal/agent/emit/rules.h"
#include "internal/platform/os/context.h"

namespace agent::emit {
namespace {

// The header lines of a response, handed over one at a time as libcurl does.
Response ReadHeaderLines(const std::vector<std::string>& lines) {
  Response response;
  for (std::string line : lines) {
    EXPECT_EQ(OnHeaderLine(line.data(), 1, line.size(), &response), line.size());
  }
  return response;
}

TEST(OnHeaderLine, StatusLocationAndTheEndOfTheHeaders) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int status;
    std::string location;
    bool complete;
  };
  const Case cases[] = {
      {"plain answer",
       {"HTTP/1.1 503 Service Unavailable\r\n", "Content-Length: 0\r\n", "\r\n"},
       503,
       "",
       true},
      {"location in any case, the first kept",
       {"HTTP/1.1 302 Found\r\n", "LOCATION:  /a \r\n", "location: /b\r\n", "\r\n"},
       302,
       "/a",
       true},
      {"names that only start like Location or a status line",
       {"HTTP/1.1 307 x\r\n", "Locations: /x\r\n", "Link: </y>\r\n", "Host: HTTP/1.1 200\r\n",
        "lo: /z\r\n", "\r\n"},
       307,
       "",
       true},
      {"a folded line is not the end",
       {"HTTP/1.1 301 x\r\n", " Location: /x\r\n", "\t\r\n"},
       301,
       "",
       true},
      {"a 1xx is forgotten",
       {"HTTP/1.1 100 Continue\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"},
       200,
       "",
       false},
      {"trailers after the end are ignored",
       {"HTTP/2 200\r\n", "\n", "Location: /t\r\n", "HTTP/1.1 500 x\r\n"},
       200,
       "",
       true},
      {"no status line yet", {"Location: /x\r\n", "\r\n"}, 0, "/x", false},
  };
  for (const Case& c : cases) {
    const Response r = ReadHeaderLines(c.lines);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.location, c.location) << c.name;
    EXPECT_EQ(r.complete, c.complete) << c.name;
  }
}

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

TEST(Redaction, NoUserNameOrPasswordOfAnyURLRemains) {
  struct Case {
    std::string message;
    std::vector<std::string> secrets;
    std::string want;
  };
  const auto proxy = Credentials("http://svc:S3cretPass@proxy.corp:3128 ");
  const auto bare = Credentials("svc:S3cretPass@proxy.corp:3128");
  const Case cases[] = {
      {"Unsupported proxy syntax in 'http://svc:S3cretPass@proxy.corp:3128 '", proxy,
       "Unsupported proxy syntax in 'http://***@proxy.corp:3128 '"},
      {"Unsupported proxy syntax in 'svc:S3cretPass@proxy.corp:99999'", bare,
       "Unsupported proxy syntax in '***@proxy.corp:99999'"},
      // URLs nobody told us about: their user information alone goes.
      {"Unsupported proxy scheme for 'htp://svc:S3cretPass@proxy.corp:3128'",
       {},
       "Unsupported proxy scheme for 'htp://***@proxy.corp:3128'"},
      {"see http://u:p@a.test/x and https://v@b.test?q",
       {},
       "see http://***@a.test/x and https://***@b.test?q"},
      {"a password with an @ in it: http://u:p@ss@a.test/",
       {},
       "a password with an @ in it: http://***@a.test/"},
      {"Unsupported proxy syntax in 'http://u:pa/ss@proxy.corp:3128 '",
       Credentials("http://u:pa/ss@proxy.corp:3128 "),
       "Unsupported proxy syntax in 'http://***@proxy.corp:3128 '"},
      // Percent-decoded forms too.
      {"svc@corp:p@ss", Credentials("http://svc%40corp:p%40ss@proxy/"), "***"},
      // Nothing to hide: unchanged.
      {"Could not resolve host: backend.test", proxy, "Could not resolve host: backend.test"},
      {"path //x@ is not a URL", {}, "path //***@ is not a URL"},
      {"no authority at all: //", {}, "no authority at all: //"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.message, c.secrets), c.want) << c.message;
}

TEST(Redaction, CredentialsOfAURLOrProxySetting) {
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"http://svc:S3cretPass@proxy.corp:3128", {"svc:S3cretPass"}},
      {"svc:S3cretPass@proxy.corp:3128", {"svc:S3cretPass"}},
      {"http://svc@proxy.corp", {"svc"}},
      {"http://a%3Ab:c%40d@proxy/", {"a%3Ab:c%40d", "a:b:c@d"}},
      {"http://proxy.corp:3128", {}},
      {"http://u:pa/ss@proxy.corp:3128", {"u:pa/ss"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Credentials(c.url), c.want) << c.url;
}

// What a client hides is gathered once from its target and its proxy
// settings; a failure keeps what a caller acts on even when its text changed.
TEST(Redaction, AClientsFailuresHideItsTargetsAndProxiesSecrets) {
  const ProxyEnvironment proxy{"http://plain:Pl41n@proxy:3128", "http://tls:T1s@proxy:3128", ""};
  const Redactor redact("http://agent:B4se@backend.test/v1", proxy);
  struct Case {
    const char* what;
    platform::Error failure;
    std::string want;
  };
  const Case cases[] = {
      {"the target's password, quoted without its URL", platform::Error("auth agent:B4se refused"),
       "auth *** refused"},
      {"either proxy setting, quoted whole",
       platform::Error("Unsupported proxy syntax in 'http://tls:T1s@proxy:3128'"),
       "Unsupported proxy syntax in 'http://***@proxy:3128'"},
      {"a percent-free secret quoted bare", platform::Error("plain:Pl41n"), "***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact.Failure(c.failure).Message(), c.want) << c.what;
  }
  const platform::Error timedOut = platform::Error::Wrap(
      "over HTTP/1.1", platform::Error("tls:T1s timed out", platform::ErrorKind::TimedOut));
  const platform::Error hidden = redact.Failure(timedOut);
  EXPECT_EQ(hidden.Message(), "over HTTP/1.1: *** timed out");
  EXPECT_TRUE(hidden.Is(platform::ErrorKind::TimedOut));
  const platform::Error clean("Could not resolve host: backend.test");
  EXPECT_EQ(redact.Failure(clean).Message(), clean.Message());
}

TEST(Redaction, TheOriginShownHasNoUserInformationOrPath) {
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://agent:s3cret@backend.test:8443/v1/x?q#f", "https://backend.test:8443"},
      {"http://backend.test", "http://backend.test"},
      {"https://u:p@ss@backend.test/", "https://backend.test"},
      {"backend.test/v1", "backend.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedOrigin(c.url), c.want) << c.url;
}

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
