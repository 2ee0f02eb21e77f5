// The events client and its engine: the body on the wire, the status, the token, redirects and
// where they may lead, the time limit of a whole call, proxies, credentials kept out of messages,
// and the HTTP/1.1 attempt.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/build_info.h"
#include "internal/agent/emit/client.h"
#include "internal/platform/os/context.h"
#include "tests/support/client_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::emit {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(ClientTest, StatusDecides) {
  HTTPServer server([](const HTTPRequest& req) {
    return Status(std::stoi(req.target.substr(req.target.rfind('/') + 1)));
  });
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{200, true},  {201, true},  {202, true},  {204, true},  {299, true},
                        {300, false}, {304, false}, {400, false}, {401, false}, {403, false},
                        {404, false}, {429, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto client = NewClient(server.URL(), "/s/" + std::to_string(c.status), kToken, 5s);
    EXPECT_EQ(Send(*client), c.ok ? "" : "emit: post events: status " + std::to_string(c.status));
  }
}

TEST_F(ClientTest, RequestOnTheWire) {
  HTTPServer server(Always(Status(200)));
  auto client = NewClient(server.URL(), "/v1/agent/events", kToken, 5s);
  ASSERT_EQ(Send(*client), "");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HTTPRequest& req = requests[0];
  const std::string& body = SampleBody();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/agent/events");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + Port(server));
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.Header("User-Agent"), std::string("halvorne-agent/") + cmd::kVersion);
  EXPECT_FALSE(req.chunked);
  for (const char* absent : {"Transfer-Encoding", "Expect", "Cookie", "Accept"}) {
    EXPECT_FALSE(req.HasHeader(absent)) << absent;
  }
  EXPECT_EQ(req.body, body);
}

TEST_F(ClientTest, URLIsPlainConcatenation) {
  HTTPServer server(Always(Status(200)));
  struct Case {
    std::string baseSuffix;
    std::string path;
    std::string target;
  };
  const Case cases[] = {
      {"", "", "/"},                                   // no path: the base URL itself
      {"/", "/v1/agent/events", "//v1/agent/events"},  // the slash is not folded
      {"/prefix", "/v1/agent/events", "/prefix/v1/agent/events"},
      {"/a", "/../b/./c", "/a/../b/./c"},  // dot segments are sent as formed
      {"", "/custom?x=1", "/custom?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseSuffix + " + " + c.path);
    const std::size_t before = server.Requests().size();
    auto client = NewClient(server.URL() + c.baseSuffix, c.path, kToken, 5s);
    ASSERT_EQ(Send(*client), "");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.target);
  }
}

// A target that libcurl cannot parse fails every post before any contact,
// with the prefix, the settings it came from and the parser's words after
// them (whose wording is libcurl's).
TEST_F(ClientTest, UnparsableURLNamesTheSettingAndContactsNothing) {
  HTTPServer server(Always(Status(200)));
  const std::string base = "emit: post events: failed to parse api.base_url: ";
  const std::string joined =
      "emit: post events: failed to parse api.base_url followed by api.events_path: ";
  struct Case {
    const char* what;
    std::string base, path;
    std::string prefix;
  };
  const Case cases[] = {
      {"a bad host name", "http://ho st", kEventsPath, base},
      {"a bad port", "http://127.0.0.1:99999", kEventsPath, base},
      {"too many slashes", "http:////127.0.0.1", kEventsPath, base},
      // libcurl would read the text up to the NUL alone, and post elsewhere.
      {"a NUL", std::string("http://127.0.0.1:1\0/x", 20), kEventsPath, base},
      // A path without a leading slash runs into the port number.
      {"a path glued to the port", server.URL(), "v1/agent/events", joined},
      {"a space in the path", server.URL(), "/with space", joined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = NewClient(c.base, c.path, kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_GT(message.size(), c.prefix.size()) << message;  // the parser's cause follows
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(ClientTest, UnusableTargetFailsWithoutContact) {
  HTTPServer server(Always(Status(200)));
  struct Case {
    std::string base;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:" + Port(server),
       R"(emit: post events: unsupported protocol scheme "ftp")"},
      {"file://", R"(emit: post events: unsupported protocol scheme "file")"},
      {"http://", "emit: post events: no host in request URL"},
      {"https://:" + Port(server), "emit: post events: no host in request URL"},
      // One slash or none: the address is a path, not an authority.
      {"http:/127.0.0.1:" + Port(server), "emit: post events: no host in request URL"},
      {"HTTPS:/127.0.0.1:" + Port(server), "emit: post events: no host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = NewClient(c.base, kEventsPath, kToken, 5s);
    EXPECT_EQ(Send(*client), c.message);
  }
  EXPECT_EQ(server.Connections(), 0);
}

// The token goes out as "Bearer <token>" (RequestOnTheWire) and an empty
// one as no header at all. A token that would break the header, or that is
// larger than libcurl takes, is refused before any contact.
TEST_F(ClientTest, TokenIsSentOnlyWhenItFitsAHeader) {
  HTTPServer server(Always(Status(200)));
  const std::string invalid = R"(emit: post events: invalid header value for "Authorization")";
  struct Case {
    const char* name;
    std::string token;
    std::string message;                       // empty: posted
    std::optional<std::string> authorization;  // once posted; none: no such header
  };
  const Case cases[] = {
      {"empty: no Authorization header", "", "", std::nullopt},
      {"a tab is header text", "tok\ten", "", "Bearer tok\ten"},
      {"a line feed would end the header", "tok\nen", invalid, std::nullopt},
      {"a carriage return would end the header", "tok\ren", invalid, std::nullopt},
      {"a NUL would cut the header short", std::string("tok\0en", 6), invalid, std::nullopt},
      {"DEL is a control character", "tok\x7f", invalid, std::nullopt},
      {"so is any below a space", "tok\x1f", invalid, std::nullopt},
      // libcurl reports this as "Out of memory"; the message names the cause.
      {"too large for libcurl", std::string(1 << 20, 't'),
       "emit: post events: Authorization header too large (1048583 bytes, at most 983040)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int connections = server.Connections();
    const std::size_t requests = server.Requests().size();
    auto client = NewClient(server.URL(), kEventsPath, c.token, 5s);
    const std::string message = Send(*client);
    EXPECT_EQ(message, c.message);
    // No part of the token reaches a message, not even its first bytes.
    if (!c.token.empty()) {
      EXPECT_EQ(message.find(c.token.substr(0, 3)), std::string::npos);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(server.Connections(), connections);
      continue;
    }
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), requests + 1);
    if (c.authorization) {
      EXPECT_EQ(got.back().Header("Authorization"), *c.authorization);
    } else {
      EXPECT_FALSE(got.back().HasHeader("Authorization"));
    }
  }
}

// A server whose first path redirects with the given status to `location`
// and whose every other path answers 200.
testing::HTTPHandler RedirectOnce(int status, std::string location) {
  return [=](const HTTPRequest& req) {
    return req.target == "/first" ? Redirect(status, location) : Status(200);
  };
}

TEST_F(ClientTest, RedirectMethodFollowsStatus) {
  struct Case {
    int status;
    const char* method;
  };
  const Case cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HTTPServer server(RedirectOnce(c.status, "/second"));
    auto client = NewClient(server.URL(), "/first", kToken, 5s);
    ASSERT_EQ(Send(*client), "");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const HTTPRequest& next = requests[1];
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.target, "/second");
    EXPECT_EQ(next.Header("Authorization"), std::string("Bearer ") + kToken);
    if (next.method == "POST") {
      EXPECT_EQ(next.body, requests[0].body);
      EXPECT_EQ(next.Header("Content-Length"), std::to_string(requests[0].body.size()));
      EXPECT_EQ(next.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(next.body, "");
      EXPECT_FALSE(next.HasHeader("Content-Length"));
    }
  }
}

TEST_F(ClientTest, RelativeAndAbsoluteLocations) {
  HTTPServer probe(Always(Status(200)));
  struct Case {
    std::string location;
    std::string target;
  };
  // Resolved as RFC 3986 section 5.2 says, dot segments removed, by every
  // libcurl version (7.88 alone would keep them).
  const Case cases[] = {
      {"second", "/second"},
      {"/a/../b?q=1", "/b?q=1"},
      {"c/./d/../e", "/c/e"},
      {"../../up", "/up"},
      {"http://127.0.0.1:" + Port(probe) + "/abs", "/abs"},
      {"http://127.0.0.1:" + Port(probe) + "/x/./../abs", "/abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    HTTPServer server(RedirectOnce(307, c.location));
    auto client = NewClient(server.URL(), "/first", kToken, 5s);
    const std::size_t before = probe.Requests().size();
    ASSERT_EQ(Send(*client), "");
    auto requests = server.Requests();
    if (requests.size() == 1) requests.push_back(probe.Requests().at(before));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, c.target);
  }
}

TEST_F(ClientTest, AuthorizationOnlyToFirstHostAndItsSubdomains) {
  struct Case {
    std::string from;
    std::string to;
    bool carried;
  };
  const Case cases[] = {
      {"127.0.0.1", "localhost", false},          {"localhost", "api.localhost", true},
      {"localhost", "API.LocalHost", true},       {"api.localhost", "localhost", false},
      {"api.localhost", "xapi.localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    HTTPServer server(Always(Status(200)));
    HTTPServer first(RedirectOnce(307, "http://" + c.to + ":" + Port(server) + "/second"));
    auto client = NewClient("http://" + c.from + ":" + Port(first), "/first", kToken, 5s);
    ASSERT_EQ(Send(*client), "");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].HasHeader("Authorization"), c.carried);
    EXPECT_EQ(server.Requests()[0].body, first.Requests().at(0).body);
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsFinal) {
  HTTPServer server(Always(Status(302)));
  auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
  EXPECT_EQ(Send(*client), "emit: post events: status 302");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ClientTest, RedirectLoopStopsAtTenRequests) {
  HTTPServer server(Always(Redirect(302, "/loop")));
  auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
  EXPECT_EQ(Send(*client), "emit: post events: stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 10u);

  // Nine redirects and a final answer fit.
  std::atomic<int> n = 0;
  HTTPServer nine(
      [&n](const HTTPRequest&) { return ++n < 10 ? Redirect(307, "/again") : Status(200); });
  auto ok = NewClient(nine.URL(), kEventsPath, kToken, 5s);
  EXPECT_EQ(Send(*ok), "");
  EXPECT_EQ(nine.Requests().size(), 10u);
}

// Every redirect after a call's first is parsed into the same URL handle;
// each still goes where its own Location says, in this call and the next.
TEST_F(ClientTest, EachRedirectGoesToItsOwnLocation) {
  HTTPServer server([](const HTTPRequest& r) {
    if (r.target == "/first") return Redirect(307, "/second");
    if (r.target == "/second") return Redirect(308, "/third?n=3");
    return Status(200);
  });
  auto client = NewClient(server.URL(), "/first", kToken, 5s);
  ASSERT_EQ(Send(*client), "");
  ASSERT_EQ(Send(*client), "");
  std::vector<std::string> targets;
  for (const HTTPRequest& r : server.Requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/first", "/second", "/third?n=3", "/first",
                                               "/second", "/third?n=3"}));
}

TEST_F(ClientTest, RedirectToOtherSchemesContactsNothing) {
  HTTPServer elsewhere(Always(Status(200)));
  for (const auto& location :
       std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + Port(elsewhere) + "/x",
                                "gopher://127.0.0.1:" + Port(elsewhere) + "/"}) {
    SCOPED_TRACE(location);
    HTTPServer server(Always(Redirect(302, location)));
    auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_TRUE(message.starts_with("emit: post events: unsupported protocol scheme")) << message;
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  EXPECT_EQ(elsewhere.Connections(), 0);
}

TEST_F(ClientTest, TimeLimitCoversEveryRedirect) {
  HTTPReply silent;
  silent.mode = HTTPReply::Mode::Silent;
  HTTPReply slow = Redirect(307, "/next");
  slow.delay = 400ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // of the first redirect
    HTTPReply last;                   // the answer to the redirect's target
    std::size_t most;                 // requests at most
  };
  const Case cases[] = {
      // Three answers of 400 ms do not fit in one second.
      {"redirect after redirect", 400ms, slow, 3},
      // libcurl's own limit for the last request races ours to report it.
      {"redirect to a silent server, early", 300ms, silent, 2},
      {"redirect to a silent server", 600ms, silent, 2},
      {"redirect to a silent server, late", 850ms, silent, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server([&c](const HTTPRequest& req) {
      if (req.target != "/v1/agent/events") return c.last;
      HTTPReply reply = Redirect(307, "/next");
      reply.delay = c.delay;
      return reply;
    });
    auto client = NewClient(server.URL(), kEventsPath, kToken, 1s);
    const auto start = Clock::now();
    // The configured limit is reported, not what was left of it for the last hop.
    EXPECT_EQ(Send(*client), "emit: post events: request timed out after 1000 ms");
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_LE(server.Requests().size(), c.most);
  }
}

// User names and passwords written into a proxy, base or Location URL never
// reach a message, while the message still says what went wrong.
TEST_F(ClientTest, CredentialsInURLsStayOutOfMessages) {
  // Made first, so that the closed port below cannot be handed to it.
  HTTPServer badLocation(Always(Redirect(307, "http://svc:S3cretPass@127.0.0.1:99999/x")));
  std::string closed;
  {
    HTTPServer gone(Always(Status(200)));
    closed = Port(gone);
  }
  struct Case {
    const char* name;
    std::string proxyVar, proxy, base;
    const char* says;  // a part of the message
  };
  const Case cases[] = {
      {"proxy with a trailing space", "HTTPS_PROXY", "http://svc:S3cretPass@127.0.0.1:3128 ",
       "https://backend.invalid", "proxy"},
      {"proxy with a bad port", "HTTPS_PROXY", "http://svc:S3cretPass@127.0.0.1:99999",
       "https://backend.invalid", "proxy"},
      {"proxy with a mistyped scheme", "HTTP_PROXY", "htp://svc:S3cretPass@127.0.0.1:3128",
       "http://backend.invalid", "proxy"},
      {"proxy without a scheme", "HTTP_PROXY", "svc:S3cretPass@127.0.0.1:99999",
       "http://backend.invalid", "proxy"},
      {"base URL, refused", "", "", "http://svc:S3cretPass@127.0.0.1:" + closed, "connect"},
      {"Location with a bad port", "", "", badLocation.URL(), "Location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv scoped;
    if (!c.proxyVar.empty()) scoped.Set(c.proxyVar, c.proxy);
    auto client = NewClient(c.base, kEventsPath, kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    for (const char* secret : {"svc", "S3cretPass"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

// The token never travels in clear: a redirect from https to http drops it,
// while the request itself follows the usual rules.
TEST_F(TLSClientTest, AuthorizationIsDroppedOnADowngradeToHTTP) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1", "DNS:localhost"});
  Trust(pki.caPEM);
  HTTPServer plain(Always(Status(200)));
  HTTPServer secure(Always(Status(200)), pki);
  struct Case {
    const char* name;
    std::string to;
    HTTPServer& reached;
    bool carried;
  };
  const Case cases[] = {
      {"https to http, same host", "http://127.0.0.1:" + Port(plain) + "/second", plain, false},
      {"https to http, sub-domain", "http://api.localhost:" + Port(plain) + "/second", plain,
       false},
      {"https to https, same host", "https://127.0.0.1:" + Port(secure) + "/second", secure, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer first(RedirectOnce(307, c.to), pki);
    const std::string host =
        c.to.find("api.localhost") != std::string::npos ? "localhost" : "127.0.0.1";
    auto client = NewClient("https://" + host + ":" + Port(first), "/first", kToken, 5s);
    const std::size_t before = c.reached.Requests().size();
    ASSERT_EQ(Send(*client), "");
    ASSERT_EQ(first.Requests().size(), 1u);
    EXPECT_TRUE(first.Requests()[0].HasHeader("Authorization"));
    const auto requests = c.reached.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().body, SampleBody());
    EXPECT_EQ(requests.back().HasHeader("Authorization"), c.carried);
  }
}

// Answers absolute-URI requests itself and refuses tunnels, so that
// nothing leaves the machine.
testing::HTTPHandler ProxyHandler() {
  return [](const HTTPRequest& req) { return Status(req.method == "CONNECT" ? 403 : 200); };
}

// Which way a post goes for the proxy settings of the environment: through
// the proxy for its scheme (the upper-case name first), or straight to a
// loopback host or one that NO_PROXY (else no_proxy) names.
TEST_F(ClientTest, ProxyChosenFromEnvironment) {
  HTTPServer upper(ProxyHandler());
  HTTPServer lower(ProxyHandler());
  HTTPServer secure(ProxyHandler());
  HTTPServer backend(Always(Status(200)));
  using Vars = std::vector<std::pair<std::string, std::string>>;
  const std::string port = Port(backend);
  const std::string api = "http://api.localhost:" + port;  // loopback, by name only
  const std::string proxied = api + "/v1/agent/events";    // the target a proxy is asked for
  const std::string direct = "/v1/agent/events";
  const std::pair<std::string, std::string> http = {"HTTP_PROXY", upper.URL()};
  struct Case {
    const char* name;
    Vars vars;
    std::string base;
    HTTPServer* reached;
    std::string target;  // of the one request that reached it
  };
  const Case cases[] = {
      {"HTTP_PROXY, for a name nothing bypasses", {http}, api, &upper, proxied},
      {"http_proxy", {{"http_proxy", lower.URL()}}, api, &lower, proxied},
      {"the upper-case name first", {http, {"http_proxy", lower.URL()}}, api, &upper, proxied},
      // Over https the proxy is asked for a tunnel (which these refuse).
      {"https through its own proxy",
       {http, {"HTTPS_PROXY", secure.URL()}},
       "https://backend.invalid",
       &secure,
       "backend.invalid:443"},
      {"127.0.0.1 is never proxied", {http}, "http://127.0.0.1:" + port, &backend, direct},
      {"localhost is never proxied", {http}, "http://localhost:" + port, &backend, direct},
      {"a listed name", {http, {"NO_PROXY", "api.localhost"}}, api, &backend, direct},
      {"*. before a domain", {http, {"NO_PROXY", "*.localhost"}}, api, &backend, direct},
      {"a dot before a domain", {http, {"NO_PROXY", ".localhost"}}, api, &backend, direct},
      {"a name and its port", {http, {"NO_PROXY", "api.localhost:" + port}}, api, &backend, direct},
      {"a name with another port", {http, {"NO_PROXY", "api.localhost:1"}}, api, &upper, proxied},
      {"* lists every host", {http, {"NO_PROXY", "other.test,*"}}, api, &backend, direct},
      {"entries are trimmed",
       {http, {"NO_PROXY", " x.test , api.localhost "}},
       api,
       &backend,
       direct},
      {"no_proxy", {http, {"no_proxy", "api.localhost"}}, api, &backend, direct},
      // libcurl would read http_proxy itself were it not told "none".
      {"http_proxy and a listed name",
       {{"http_proxy", lower.URL()}, {"NO_PROXY", "api.localhost"}},
       api,
       &backend,
       direct},
      {"NO_PROXY first",
       {http, {"NO_PROXY", "x.test"}, {"no_proxy", "api.localhost"}},
       api,
       &upper,
       proxied},
  };
  HTTPServer* const servers[] = {&upper, &lower, &secure, &backend};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv scoped;
    for (const auto& [name, value] : c.vars) scoped.Set(name, value);
    std::vector<std::size_t> before;
    for (const HTTPServer* server : servers) before.push_back(server->Requests().size());
    auto client = NewClient(c.base, kEventsPath, kToken, 5s);
    const std::string message = Send(*client);
    const bool tunnel = c.base.starts_with("https://");
    EXPECT_EQ(message.empty(), !tunnel) << message;
    for (std::size_t i = 0; i < std::size(servers); ++i) {
      const std::size_t reached = servers[i] == c.reached ? 1 : 0;
      EXPECT_EQ(servers[i]->Requests().size(), before[i] + reached) << "server " << i;
    }
    const auto requests = c.reached->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, tunnel ? "CONNECT" : "POST");
    EXPECT_EQ(requests.back().target, c.target);
    if (!tunnel) {
      EXPECT_EQ(requests.back().body, SampleBody());
    }
  }
}

// The client sets on every request what a request before it may have set
// otherwise, on the libcurl handle that every call shares: a call that was
// redirected leaves the next call a plain POST of its own body to the
// target, with every header line.
TEST_F(ClientTest, ARedirectedCallLeavesNothingToTheNext) {
  HTTPServer other(Always(Status(200)));
  struct Case {
    const char* name;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"a 303 turned the first call into a GET", 303, "/second"},
      {"a 307 led to another path", 307, "/second"},
      {"a redirect to another host took the token away", 307,
       "http://localhost:" + Port(other) + "/second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    HTTPServer server([&](const HTTPRequest&) {
      return ++calls == 1 ? Redirect(c.status, c.location) : Status(200);
    });
    auto client = NewClient(server.URL(), "/first", kToken, 5s);
    ASSERT_EQ(Send(*client), "");
    const std::size_t before = server.Requests().size();
    const std::string next =
        R"({"agent_id":"agent-1","sent_at":"2024-05-01T10:00:05Z","events":[{"type":"next"}]})";
    ASSERT_EQ(client->Send(Context::Background(), next).Message(), "");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const HTTPRequest& req = requests.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/first");
    EXPECT_EQ(req.body, next);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(next.size()));
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_FALSE(req.HasHeader("Expect"));
  }
}

// A redirect from a host reached through the proxy to a local one (never
// proxied) leaves the next call going through the proxy again.
TEST_F(ClientTest, ProxyIsChosenForEveryRequest) {
  HTTPServer backend(Always(Status(200)));
  std::atomic<int> calls = 0;
  HTTPServer proxy([&](const HTTPRequest&) {
    return ++calls == 1 ? Redirect(307, "http://127.0.0.1:" + Port(backend) + "/second")
                        : Status(200);
  });
  env_.Set("HTTP_PROXY", proxy.URL());
  auto client = NewClient("http://api.localhost:" + Port(backend), "/first", kToken, 5s);
  ASSERT_EQ(Send(*client), "");
  ASSERT_EQ(Send(*client), "");
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(backend.Requests()[0].target, "/second");
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests()[1].target, "http://api.localhost:" + Port(backend) + "/first");
}

// A host name that is not ASCII goes out in its A-label form, as the target
// and where a redirect leads, whatever the process's locale; one that has
// none refuses every post before any connection, in one message on every
// libcurl version, as the target and as a Location.
TEST_F(ClientTest, NonASCIIHostNamesGoOutAsALabels) {
  HTTPServer server([&](const HTTPRequest& req) {
    return req.target == "/first"
               ? Redirect(307, "http://straße-bücher.localhost:" + Port(server) + "/second")
               : Status(200);
  });
  auto client = NewClient("http://bücher.localhost:" + Port(server), "/first", kToken, 5s);
  ASSERT_EQ(Send(*client), "");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Header("host"), "xn--bcher-kva.localhost:" + Port(server));
  // 2008 rules (libcurl asks for them): ß stays a letter of its own.
  EXPECT_EQ(server.Requests()[1].Header("host"),
            "xn--strae-bcher-y6a49a.localhost:" + Port(server));
}

TEST_F(ClientTest, AHostNameWithoutAnASCIIFormIsNamedSo) {
  const std::string noForm = "host name has no ASCII (A-label) form";
  struct Case {
    const char* what;
    std::string host;
  };
  const Case cases[] = {
      {"not UTF-8 at all",
       "b\xfc"
       "cher.localhost"},
      // IDNA refuses a label that begins with a combining mark.
      {"a label beginning with a combining accent",
       "\xcc\x81"
       "a.localhost"},
      {"a label too long for the DNS",
       std::string(40, 'a') + "\xc3\xbc" + std::string(40, 'a') + ".localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPServer first(Always(Status(200)));
    auto refused = NewClient("http://" + c.host + ":" + Port(first), "/first", kToken, 5s);
    EXPECT_EQ(Send(*refused), "emit: post events: failed to parse api.base_url: " + noForm);
    EXPECT_EQ(first.Connections(), 0);

    HTTPServer redirecting(Always(Redirect(307, "http://" + c.host + ":1/second")));
    auto redirected = NewClient(redirecting.URL(), "/first", kToken, 5s);
    EXPECT_EQ(Send(*redirected), "emit: post events: failed to parse Location header: " + noForm);
    EXPECT_EQ(redirecting.Requests().size(), 1u);
  }
}

// A proxy setting that is not one line of UTF-8 is not used: every post that
// would go through it fails, naming the variable (never its value), and
// nothing is sent; a request that takes no proxy is not affected.
TEST_F(ClientTest, AProxySettingThatIsNotOneLineIsRefusedByName) {
  HTTPServer proxy(ProxyHandler());
  HTTPServer backend(Always(Status(200)));
  const std::string at = proxy.URL();  // "http://127.0.0.1:PORT"
  struct Case {
    const char* what;
    std::string variable, value;
    std::string base;
    std::string message;  // empty: posted
  };
  const Case cases[] = {
      {"a line feed", "HTTP_PROXY", "http://svc:S3cretPass@" + at.substr(7) + "\nX=1",
       "http://api.invalid",
       "emit: post events: proxy setting HTTP_PROXY holds a control character at byte " +
           std::to_string(at.size() + 15)},
      {"an escape sequence, lower-case name", "http_proxy", "\x1b[31m" + at, "http://api.invalid",
       "emit: post events: proxy setting http_proxy holds a control character at byte 0"},
      {"not UTF-8", "HTTPS_PROXY", at + "/\xff", "https://api.invalid",
       "emit: post events: proxy setting HTTPS_PROXY is not valid UTF-8 at byte " +
           std::to_string(at.size() + 1)},
      {"the setting of the other scheme is not taken", "HTTPS_PROXY", at + "\n",
       "http://127.0.0.1:" + Port(backend), ""},
      {"nor for a host never proxied", "HTTP_PROXY", at + "\n", "http://127.0.0.1:" + Port(backend),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv scoped;
    scoped.Set(c.variable, c.value);
    auto client = NewClient(c.base, kEventsPath, kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find("S3cret"), std::string::npos);
  }
  EXPECT_EQ(proxy.Connections(), 0);
}

// Each call has the whole time limit, whatever was left of it for the last
// request of the call before.
TEST_F(ClientTest, EveryCallHasTheWholeTimeLimit) {
  std::atomic<int> calls = 0;
  HTTPServer server([&](const HTTPRequest& req) {
    HTTPReply reply =
        req.target == "/first" && ++calls == 1 ? Redirect(307, "/second") : Status(200);
    // The redirect leaves its target 1.5 s of the 4 s; the next call's
    // answer takes longer than that.
    if (req.target == "/first") reply.delay = 2500ms;
    return reply;
  });
  auto client = NewClient(server.URL(), "/first", kToken, 4s);
  ASSERT_EQ(Send(*client), "");
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(server.Requests().size(), 3u);
}

// A server that resets the stream with NO_ERROR before the body went out,
// with no answer at all, cannot have taken the batch. Where libcurl drops
// early answers (before 8.14) the client cannot tell this from a dropped
// answer it saw nothing of, so one fresh attempt over HTTP/1.1 learns the
// status; that attempt is for that request alone: the next call prefers
// HTTP/2 again, on the connection it already has. From 8.14 on the client
// reports the failure as it is and posts nothing over HTTP/1.1.
TEST_F(TLSClientTest, TheHTTP11AttemptIsForOneRequestOnly) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  Trust(pki.caPEM);
  const std::string large = BodyBeyondFirstHTTP2Window();
  HTTPServer server(Always(Early(200, {.answers = false})),
                    {.tls = pki, .http2 = true, .http2WindowOpen = false});
  auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
  for (const int call : {1, 2}) {
    SCOPED_TRACE(call);
    const int connections = server.Connections();
    const std::string message = client->Send(Context::Background(), large).Message();
    EXPECT_EQ(server.EarlyAnswers(), call);
    if (LibcurlDropsEarlyAnswers()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(call));
      // The first call opens the HTTP/2 connection and a fresh one for
      // HTTP/1.1; the second, only the fresh one.
      EXPECT_EQ(server.Connections(), connections + (call == 1 ? 2 : 1));
    } else {
      EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
      EXPECT_NE(message, "emit: post events: ");
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

}  // namespace
}  // namespace agent::emit
