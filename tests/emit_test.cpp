#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/build_info.h"
#include "internal/agent/emit/client.h"
#include "internal/platform/os/context.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::emit {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::HTTPReply;
using testing::HTTPRequest;
using testing::HTTPServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "s3cr3t-token";

Batch SampleBatch() {
  return Batch{"agent-1", "2024-05-01T10:00:00Z", {R"({"host":{},"type":"host.inventory"})"}};
}

// 1 MiB, far larger than HTTP/2's first flow-control window (64 KiB): a
// server that never opens the window further always answers before the
// body went out.
Batch BatchBeyondFirstHTTP2Window() {
  return Batch{"agent-1",
               "2024-05-01T10:00:00Z",
               {R"({"raw":")" + std::string(std::size_t{1} << 20, 'x') + R"("})"}};
}

// libcurl before 8.14 drops an HTTP/2 answer that came complete before the
// request body had all gone out, once the stream is closed (measured on
// 7.88.1, Debian 12; 8.14.1, Debian 13, delivers it). The client works
// around it only there.
bool LibcurlDropsEarlyAnswers() {
  return curl_version_info(CURLVERSION_NOW)->version_num < 0x080e00;
}

std::string Encoded(const Batch& batch) {
  std::string out;
  EncodeBatch(batch, out);
  return out;
}

HTTPReply Status(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HTTPReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  return reply;
}

HTTPReply Redirect(int status, const std::string& location) {
  return Status(status, {{"Location", location}});
}

testing::HTTPHandler Always(HTTPReply reply) {
  return [reply](const HTTPRequest&) { return reply; };
}

std::string Send(const Client& client, const Context& ctx = Context::Background()) {
  return client.Send(ctx, SampleBatch()).Message();
}

std::string Port(const HTTPServer& server) { return std::to_string(server.Port()); }

// Every test starts from an environment without proxy settings, whatever
// the machine running it has, and gets the original back afterwards.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.Unset(name);
    }
  }
  testing::ScopedEnv env_;
};

TEST(EncodeBatch, Bytes) {
  struct Case {
    const char* name;
    Batch batch;
    std::string want;
  };
  const Case cases[] = {
      {"events written as they are, in order",
       {"a1", "2024-05-01T10:00:00Z", {R"({"b":1})", R"({"a":"<x>"})"}},
       R"({"agent_id":"a1","sent_at":"2024-05-01T10:00:00Z","events":[{"b":1},{"a":"<x>"}]})"},
      {"empty events are an empty array",
       {"a1", "t", {}},
       R"({"agent_id":"a1","sent_at":"t","events":[]})"},
      {"strings escape <, > and & and control characters",
       {"a<b>&c", "q\"\n", {}},
       R"({"agent_id":"a\u003cb\u003e\u0026c","sent_at":"q\"\n","events":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over from before";
    EncodeBatch(c.batch, out);
    EXPECT_EQ(out, c.want);
  }
}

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
  const std::string body = Encoded(SampleBatch());
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/agent/events");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + Port(server));
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.Header("User-Agent"), std::string("halvorne-agent/") + app::kVersion);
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
      {"", "", "/v1/agent/events"},    // empty path means the default
      {"/", "", "//v1/agent/events"},  // the slash is not folded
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

TEST_F(ClientTest, UnparsableURLReturnsParserErrorAndContactsNothing) {
  HTTPServer server(Always(Status(200)));
  // A path without a leading slash runs into the port number.
  auto client = NewClient(server.URL(), "v1/agent/events", kToken, 5s);
  EXPECT_EQ(Send(*client), curl_url_strerror(CURLUE_BAD_PORT_NUMBER));
  auto spaced = NewClient(server.URL(), "/with space", kToken, 5s);
  const std::string message = Send(*spaced);
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(message.starts_with("emit:")) << message;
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
    auto client = NewClient(c.base, "", kToken, 5s);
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
    auto client = NewClient(server.URL(), "", c.token, 5s);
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
  auto client = NewClient(server.URL(), "", kToken, 5s);
  EXPECT_EQ(Send(*client), "emit: post events: status 302");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ClientTest, RedirectLoopStopsAtTenRequests) {
  HTTPServer server(Always(Redirect(302, "/loop")));
  auto client = NewClient(server.URL(), "", kToken, 5s);
  EXPECT_EQ(Send(*client), "emit: post events: stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 10u);

  // Nine redirects and a final answer fit.
  std::atomic<int> n = 0;
  HTTPServer nine(
      [&n](const HTTPRequest&) { return ++n < 10 ? Redirect(307, "/again") : Status(200); });
  auto ok = NewClient(nine.URL(), "", kToken, 5s);
  EXPECT_EQ(Send(*ok), "");
  EXPECT_EQ(nine.Requests().size(), 10u);
}

TEST_F(ClientTest, RedirectToOtherSchemesContactsNothing) {
  HTTPServer elsewhere(Always(Status(200)));
  for (const auto& location :
       std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + Port(elsewhere) + "/x",
                                "gopher://127.0.0.1:" + Port(elsewhere) + "/"}) {
    SCOPED_TRACE(location);
    HTTPServer server(Always(Redirect(302, location)));
    auto client = NewClient(server.URL(), "", kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_TRUE(message.starts_with("emit: post events: unsupported protocol scheme")) << message;
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  EXPECT_EQ(elsewhere.Connections(), 0);
}

TEST_F(ClientTest, SilentServerFailsAtTheTimeLimit) {
  HTTPReply silent;
  silent.mode = HTTPReply::Mode::Silent;
  HTTPServer server(Always(silent));
  auto client = NewClient(server.URL(), "", kToken, 1s);
  const auto start = Clock::now();
  const std::string message = Send(*client);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
  EXPECT_NE(message, "emit: post events: ");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// Zero and negative limits are not "no limit": they mean ten seconds. The
// rows wait side by side, so the test takes ten seconds, not twenty.
TEST_F(ClientTest, NonPositiveTimeLimitMeansTenSeconds) {
  HTTPReply silent;
  silent.mode = HTTPReply::Mode::Silent;
  HTTPServer server(Always(silent));
  std::vector<std::jthread> rows;
  for (auto limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    rows.emplace_back([&server, limit] {
      SCOPED_TRACE(limit.count());
      auto client = NewClient(server.URL(), "", kToken, limit);
      const auto start = Clock::now();
      const std::string message = Send(*client);
      const auto took = Clock::now() - start;
      EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
      EXPECT_GE(took, 9900ms);
      EXPECT_LT(took, 13s);
    });
  }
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
    auto client = NewClient(server.URL(), "", kToken, 1s);
    const auto start = Clock::now();
    // The configured limit is reported, not what was left of it for the last hop.
    EXPECT_EQ(Send(*client), "emit: post events: request timed out after 1000 ms");
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_LE(server.Requests().size(), c.most);
  }
}

// Cancelling the context ends a call at once, whether before it starts or
// while it waits, and reports the cancellation rather than a transport error.
TEST_F(ClientTest, CancellationEndsTheCall) {
  HTTPReply silent;
  silent.mode = HTTPReply::Mode::Silent;
  struct Case {
    const char* name;
    HTTPReply reply;
    std::optional<std::chrono::milliseconds> cancelAfter;  // none: cancelled before the call
    std::size_t sent;  // connections made, and requests that reached the server
  };
  const Case cases[] = {
      {"cancelled before the call: nothing is sent", Status(200), std::nullopt, 0},
      {"cancelled while the server is silent: the request is abandoned", silent, 200ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server(Always(c.reply));
    auto client = NewClient(server.URL(), "", kToken, 10s);
    const Context ctx = Context::WithCancel();
    if (!c.cancelAfter) ctx.Cancel();
    std::jthread canceller([ctx, &c] {
      if (!c.cancelAfter) return;
      std::this_thread::sleep_for(*c.cancelAfter);
      ctx.Cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(Send(*client, ctx), "emit: post events: context canceled");
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(server.Connections(), static_cast<int>(c.sent));
    EXPECT_EQ(server.Requests().size(), c.sent);
  }
}

TEST_F(ClientTest, EndlessBodyDoesNotHoldSend) {
  std::atomic<int> calls = 0;
  HTTPServer server([&calls](const HTTPRequest&) {
    HTTPReply reply = Status(++calls == 1 ? 200 : calls == 2 ? 500 : 204);
    if (calls < 3) reply.mode = HTTPReply::Mode::EndlessBody;
    return reply;
  });
  auto client = NewClient(server.URL(), "", kToken, 10s);
  const auto start = Clock::now();
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(Send(*client), "emit: post events: status 500");
  EXPECT_LT(Clock::now() - start, 3s);
  // The abandoned connections are not handed out again.
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(server.Requests().size(), 3u);
}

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

TEST_F(ClientTest, TransportFailuresCarryACause) {
  HTTPReply reset;
  reset.mode = HTTPReply::Mode::Reset;
  HTTPServer resetting(Always(reset));
  std::string closedURL;
  {
    HTTPServer gone(Always(Status(200)));
    closedURL = gone.URL();
  }
  for (const auto& url : {resetting.URL(), closedURL}) {
    SCOPED_TRACE(url);
    auto client = NewClient(url, "", kToken, 5s);
    const auto err = client->Send(Context::Background(), SampleBatch());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("emit: post events: ")) << err.Message();
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ("emit: post events: " + err.Cause()->Message(), err.Message());
    EXPECT_EQ(err.Message().find(kToken), std::string::npos);
  }
}

// Failures that libcurl reports as "Out of memory" say what was too large.
TEST_F(ClientTest, OversizedHeadersAreNamed) {
  const std::string huge(1 << 20, 'a');
  HTTPServer longLine(
      Always(Status(200, {{"X-Padding", std::string(std::size_t{200} << 10, 'p')}})));
  HTTPServer longLocation(Always(Redirect(307, "/" + huge)));
  struct Case {
    const char* name;
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"response header line", longLine.URL(), "emit: post events: response header too large"},
      {"Location", longLocation.URL(), "emit: post events: response header too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(c.url, "", kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_TRUE(message.starts_with(c.message)) << message.substr(0, 200);
    EXPECT_EQ(message.find("aaaa"), std::string::npos);
  }
  EXPECT_EQ(longLine.Requests().size(), 1u);
  EXPECT_EQ(longLocation.Requests().size(), 1u);
}

// User names and passwords written into a proxy, base or Location URL never
// reach a message, while the message still says what went wrong.
TEST_F(ClientTest, CredentialsInURLsStayOutOfMessages) {
  std::string closed;
  {
    HTTPServer gone(Always(Status(200)));
    closed = Port(gone);
  }
  HTTPServer badLocation(Always(Redirect(307, "http://svc:S3cretPass@127.0.0.1:99999/x")));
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
    auto client = NewClient(c.base, "", kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    for (const char* secret : {"svc", "S3cretPass"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

class TLSClientTest : public ClientTest {
 protected:
  // Trusts only `caPEM`, through the environment, for the clients made afterwards.
  void Trust(const std::string& caPEM) {
    env_.Set("SSL_CERT_FILE", dir_.Write("ca.pem", caPEM));
    env_.Set("SSL_CERT_DIR", dir_.Path());
  }
  // One post to `server`, which presents `served`, in the environment as
  // set: it goes through exactly when the host's `openssl verify` accepts
  // the chain there, and that judgement must be `trusted`. New clients
  // each, so that every post sets up a TLS context of its own; the time
  // limit holds for it.
  // (None: OpenSSL's versions judge the row differently.)
  // With `byListingOrder`, OpenSSL's own outcome hangs on the order the
  // directory lists its files in, which may differ between two searches:
  // each post must then only succeed or fail as a certificate problem.
  void ExpectOpenSSLOutcome(HTTPServer& server, const testing::TestPKI& served,
                            std::optional<bool> trusted, bool byListingOrder = false) {
    if (byListingOrder) {
      auto client = NewClient(server.URL(), "", kToken, 5s);
      const std::string message = Send(*client);
      EXPECT_TRUE(message.empty() ||
                  message.starts_with("emit: post events: SSL certificate problem"))
          << message;
      return;
    }
    const bool judged = testing::OpenSSLVerifies(served);
    if (trusted) {
      EXPECT_EQ(judged, *trusted) << "openssl verify disagrees with the row";
    }
    const std::size_t before = server.Requests().size();
    for (int post = 0; post < 2; ++post) {
      auto client = NewClient(server.URL(), "", kToken, 5s);
      const std::string message = Send(*client);
      if (judged) {
        EXPECT_EQ(message, "");
      } else {
        EXPECT_TRUE(message.starts_with("emit: post events: SSL certificate problem")) << message;
      }
    }
    EXPECT_EQ(server.Requests().size(), before + (judged ? 2 : 0));
  }
  testing::TempDir dir_;
};

TEST_F(TLSClientTest, VerifiesChainAndHostName) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1", "DNS:localhost"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1", "DNS:localhost"});
  const auto elsewhere = testing::MakeTestPKI({"DNS:elsewhere.test"});
  const auto byNameOnlyInCN = testing::MakeTestPKI({}, "localhost");
  const auto byAddressOnlyInCN = testing::MakeTestPKI({}, "127.0.0.1");
  struct Case {
    const char* name;
    const testing::TestPKI& served;
    const std::string& trusted;
    const char* host;
    bool refused;
  };
  const Case cases[] = {
      {"trusted, by address", pki, pki.caPEM, "127.0.0.1", false},
      {"trusted, by name", pki, pki.caPEM, "localhost", false},
      {"signed by an authority not trusted", pki, other.caPEM, "127.0.0.1", true},
      {"certificate for another host", elsewhere, elsewhere.caPEM, "127.0.0.1", true},
      // Without subjectAltName the common name does not count.
      {"host name only in the common name", byNameOnlyInCN, byNameOnlyInCN.caPEM, "localhost",
       true},
      {"address only in the common name", byAddressOnlyInCN, byAddressOnlyInCN.caPEM, "127.0.0.1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server(Always(Status(200)), c.served);
    Trust(c.trusted);
    auto client = NewClient("https://" + std::string(c.host) + ":" + Port(server), "", kToken, 5s);
    const std::string message = Send(*client);
    if (!c.refused) {
      EXPECT_EQ(message, "");
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].body, Encoded(SampleBatch()));
    } else {
      // Refused in the handshake: connected, nothing posted. The words are
      // libcurl's and differ between its versions.
      EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
      EXPECT_GT(message.size(), std::string_view("emit: post events: ").size());
      EXPECT_GE(server.Connections(), 1);
      EXPECT_TRUE(server.Requests().empty());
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
    EXPECT_EQ(requests.back().body, Encoded(SampleBatch()));
    EXPECT_EQ(requests.back().HasHeader("Authorization"), c.carried);
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR as operators use them. The host's OpenSSL
// is the judge: each row posts to a server on 127.0.0.1 and expects the
// post to go through exactly when `openssl verify -purpose sslserver`
// accepts the server's chain in the same environment, which the row states
// too. A missing file does not spoil a good directory, the directory is a
// colon-separated list read by hashed names only, and without either the
// system's roots decide.
TEST_F(TLSClientTest, TrustRootsFromEnvironment) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1"});
  HTTPServer server(Always(Status(200)), pki);
  testing::TempDir plain, hashed, trustedForm, empty, others;
  const std::string ours = testing::SubjectHash(pki.caPEM) + ".0";
  const std::string caFile = plain.Write("our-authority.pem", pki.caPEM);
  hashed.Write(ours, pki.caPEM);
  trustedForm.Write(ours, testing::TrustedForm(pki.caPEM, "serverAuth", nullptr));
  const std::string otherFile = others.Write("other.pem", other.caPEM);
  others.Write("notes.txt", "no certificate here\n");
  const std::string missing = empty.Path() + "/missing.pem";
  struct Case {
    const char* name;
    const char* file;  // SSL_CERT_FILE, or null for unset
    std::string dir;   // SSL_CERT_DIR, or empty for unset
    bool trusted;
  };
  const Case cases[] = {
      {"file names the root", caFile.c_str(), "", true},
      {"file missing, directory holds the root under another name", missing.c_str(), plain.Path(),
       false},
      {"file missing, directory holds the root hashed", missing.c_str(), hashed.Path(), true},
      {"file missing, the root hashed as a TRUSTED CERTIFICATE only", missing.c_str(),
       trustedForm.Path(), true},
      {"root under another name in the second directory of a list", nullptr,
       empty.Path() + ":" + plain.Path(), false},
      {"root hashed in the second directory of a list", nullptr, empty.Path() + ":" + hashed.Path(),
       true},
      {"root under a hashed name", nullptr, hashed.Path(), true},
      {"missing and empty list entries, the root under another name", nullptr,
       "/nonexistent::" + plain.Path() + ":", false},
      {"empty list entries around the directory", nullptr, "::" + hashed.Path() + ":", true},
      {"file and directory both count, the root under another name", otherFile.c_str(),
       plain.Path(), false},
      {"file and directory both count, the root hashed", otherFile.c_str(), hashed.Path(), true},
      {"neither holds the root", otherFile.c_str(), others.Path(), false},
      {"nothing set: the system's roots", nullptr, "", false},
      {"file missing and no roots elsewhere", missing.c_str(), empty.Path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != nullptr) {
      env_.Set("SSL_CERT_FILE", c.file);
    } else {
      env_.Unset("SSL_CERT_FILE");
    }
    if (!c.dir.empty()) {
      env_.Set("SSL_CERT_DIR", c.dir);
    } else {
      env_.Unset("SSL_CERT_DIR");
    }
    ExpectOpenSSLOutcome(server, pki, c.trusted);
  }
}

// The directories are read by OpenSSL when a verification needs an issuer,
// not when the client is made: a root hashed into place afterwards counts.
TEST_F(TLSClientTest, TrustRootsAreReadAtTheFirstTLSConnection) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  HTTPServer server(Always(Status(200)), pki);
  testing::TempDir roots;
  env_.Unset("SSL_CERT_FILE");
  env_.Set("SSL_CERT_DIR", roots.Path());
  auto client = NewClient(server.URL(), "", kToken, 5s);
  roots.Write(testing::SubjectHash(pki.caPEM) + ".0", pki.caPEM);
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// SSL_CERT_DIR in the shapes directories take, judged by the host's OpenSSL
// as above. Its hashed lookup reads <hash>.0, <hash>.1, ... up to the first
// missing or unreadable one, in the first directory of the list holding the
// issuer's name, and only for a name the roots in hand (SSL_CERT_FILE's)
// lack; failing that, OpenSSL's default store (3.0: a single directory read
// for <hash>.N of any N). Trust settings of a TRUSTED CERTIFICATE block count.
TEST_F(TLSClientTest, TrustRootsInEveryDirectoryShape) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1"});
  // A renewed root: two authorities of one name, with different keys.
  const auto oldRoot = testing::MakeTestPKI({"IP:127.0.0.1"}, "", "renewed authority");
  const auto newRoot = testing::MakeTestPKI({"IP:127.0.0.1"}, "", "renewed authority");
  const std::string ours = testing::SubjectHash(pki.caPEM);
  const std::string others = testing::SubjectHash(other.caPEM);
  const std::string renewed = testing::SubjectHash(newRoot.caPEM);
  // Ours, refused for servers by its trust settings.
  const std::string rejected = testing::TrustedForm(pki.caPEM, nullptr, "serverAuth");
  struct File {
    std::string name;
    std::string content;  // or, with `link`, the name of the file it links to
    bool link = false;
  };
  using Dir = std::vector<File>;
  // Many roots under names that are not hashes, beside ours hashed.
  Dir crowded = {{ours + ".0", pki.caPEM}};
  const auto crowd = testing::MakeAuthorities(10000);
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    crowded.push_back({"bulk-" + std::to_string(i) + ".pem", crowd[i]});
  }
  struct Case {
    const char* name;
    std::vector<Dir> dirs;  // SSL_CERT_DIR, in list order
    std::string certFile;   // SSL_CERT_FILE's content, or empty for unset
    const testing::TestPKI& served;
    std::optional<bool> trusted;  // none where OpenSSL's versions differ
    bool byListingOrder = false;  // see ExpectOpenSSLOutcome
  };
  const Case cases[] = {
      {"as the system's: hashed links to named files, and a bundle of them",
       {{{"ours.pem", pki.caPEM},
         {ours + ".0", "ours.pem", true},
         {"other.pem", other.caPEM},
         {others + ".0", "other.pem", true},
         {"bundle.crt", other.caPEM + pki.caPEM}}},
       "",
       pki,
       true},
      {"only under its hashed name", {{{ours + ".0", pki.caPEM}}}, "", pki, true},
      {"only in a bundle, beside the hashed files of others",
       {{{others + ".0", other.caPEM}, {"bundle.crt", other.caPEM + pki.caPEM}}},
       "",
       pki,
       false},
      {"in a hashed file of another name, with a root of that name",
       {{{others + ".0", other.caPEM + pki.caPEM}}},
       "",
       pki,
       false},
      // Found by OpenSSL 3.0's default store, which 3.5 does not search.
      {"under .1 with no .0 before it", {{{ours + ".1", pki.caPEM}}}, "", pki, std::nullopt},
      // OpenSSL 3.0's hashed lookup stops at the unreadable .0, and its store
      // then finds .1 or not by the directory's listing order; 3.5's reads on.
      {"under .1 after a .0 with no certificate",
       {{{ours + ".0", "no certificate here\n"}, {ours + ".1", pki.caPEM}}},
       "",
       pki,
       std::nullopt,
       OPENSSL_VERSION_MAJOR == 3 && OPENSSL_VERSION_MINOR < 5},
      {"under .1 after a .0 of another root of its name",
       {{{renewed + ".0", oldRoot.caPEM}, {renewed + ".1", newRoot.caPEM}}},
       "",
       newRoot,
       true},
      {"renewed: the old root under another name, the new one hashed",
       {{{"old.pem", oldRoot.caPEM}, {renewed + ".0", newRoot.caPEM}}},
       "",
       newRoot,
       true},
      {"renewed: the new root under another name, the old one hashed",
       {{{"new.pem", newRoot.caPEM}, {renewed + ".0", oldRoot.caPEM}}},
       "",
       oldRoot,
       true},
      {"renewed: each hashed in a directory of its own, the new one second",
       {{{renewed + ".0", oldRoot.caPEM}}, {{renewed + ".0", newRoot.caPEM}}},
       "",
       newRoot,
       false},
      {"renewed: the old root in SSL_CERT_FILE, the new one hashed",
       {{{renewed + ".0", newRoot.caPEM}}},
       oldRoot.caPEM,
       newRoot,
       false},
      {"not trusted: another root hashed", {{{others + ".0", other.caPEM}}}, "", pki, false},
      {"not trusted: the hashed file of its authority's name holds no certificate",
       {{{ours + ".0", "no certificate here\n"}}},
       "",
       pki,
       false},
      {"refused for servers, hashed", {{{ours + ".0", rejected}}}, "", pki, false},
      {"refused for servers, hashed, a plain copy under another name beside it",
       {{{ours + ".0", rejected}, {"ours.pem", pki.caPEM}}},
       "",
       pki,
       false},
      {"refused for servers, hashed, a plain copy hashed in the next directory",
       {{{ours + ".0", rejected}}, {{ours + ".0", pki.caPEM}}},
       "",
       pki,
       false},
      // The file's roots are in the store before any lookup, so its plain
      // copy is the one found; OpenSSL trusts it.
      {"refused for servers, hashed, a plain copy in SSL_CERT_FILE",
       {{{ours + ".0", rejected}}},
       pki.caPEM,
       pki,
       true},
      {"refused for servers in SSL_CERT_FILE, a plain copy hashed",
       {{{ours + ".0", pki.caPEM}}},
       rejected,
       pki,
       false},
      {"trusted for servers, hashed as a TRUSTED CERTIFICATE only",
       {{{ours + ".0", testing::TrustedForm(pki.caPEM, "serverAuth", nullptr)}}},
       "",
       pki,
       true},
      {"under a negative suffix, <hash>.-1", {{{ours + ".-1", pki.caPEM}}}, "", pki, false},
      {"hashed, beside 10000 roots under names that are not hashes", {crowded}, "", pki, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::TempDir>> dirs;
    std::string list;
    for (const auto& files : c.dirs) {
      const auto& dir = *dirs.emplace_back(std::make_unique<testing::TempDir>());
      for (const auto& f : files) {
        if (f.link) {
          std::filesystem::create_symlink(f.content, dir.Path() + "/" + f.name);
        } else {
          dir.Write(f.name, f.content);
        }
      }
      list += (list.empty() ? "" : ":") + dir.Path();
    }
    env_.Set("SSL_CERT_DIR", list);
    if (c.certFile.empty()) {
      env_.Unset("SSL_CERT_FILE");
    } else {
      env_.Set("SSL_CERT_FILE", dir_.Write("file.pem", c.certFile));
    }
    HTTPServer server(Always(Status(200)), c.served);
    ExpectOpenSSLOutcome(server, c.served, c.trusted, c.byListingOrder);
  }
}

// A server that offers HTTP/2 and HTTP/1.1 answers over HTTP/2 before the
// body went out, then resets the stream with NO_ERROR, and may send GOAWAY.
// Such a complete early answer does not depend on the rest of the body: its
// status is the outcome, and the batch reached the server once, never again
// over HTTP/1.1. libcurl 7.88 drops the answer (the transfer fails, the
// callbacks see none of it) and the client learns the status all the same;
// 8.14 delivers it. With the window closed none of the body goes out first;
// with it open 64 KiB does, as against most servers.
TEST_F(TLSClientTest, EarlyAnswerOverHTTP2IsTheOutcome) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  Trust(pki.caPEM);
  const Batch large = BatchBeyondFirstHTTP2Window();
  const std::string body = Encoded(large);
  struct Mode {
    const char* name;
    HTTPServer::EarlyHTTP2 early;
  };
  const Mode modes[] = {
      {"window closed, reset", {}},
      {"window open, reset", {.windowOpen = true}},
      {"window open, reset and GOAWAY", {.windowOpen = true, .goAway = true}},
  };
  for (const auto& mode : modes) {
    for (const int status : {200, 204, 401, 404, 429, 503}) {
      SCOPED_TRACE(std::string(mode.name) + ", status " + std::to_string(status));
      HTTPServer server(Always(Status(status)), pki, mode.early);
      auto client = NewClient(server.URL(), "", kToken, 5s);
      const auto start = Clock::now();
      const std::string message = client->Send(Context::Background(), large).Message();
      EXPECT_LT(Clock::now() - start, 3s);
      const bool ok = status / 100 == 2;
      EXPECT_EQ(message, ok ? "" : "emit: post events: status " + std::to_string(status));
      EXPECT_EQ(server.EarlyAnswers(), 1);
      EXPECT_LT(server.EarlyBodyBytes(), static_cast<int>(body.size()));
      EXPECT_TRUE(server.Requests().empty()) << "posted again over HTTP/1.1";
    }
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
    auto client = NewClient(c.base, "", kToken, 5s);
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
      EXPECT_EQ(requests.back().body, Encoded(SampleBatch()));
    }
  }
}

// The client sets on every request what a request before it may have set
// otherwise, on the libcurl handle that every call shares: a call that was
// redirected leaves the next call a plain POST of its own batch to the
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
    const Batch next{"agent-1", "2024-05-01T10:00:05Z", {R"({"type":"next"})"}};
    ASSERT_EQ(client->Send(Context::Background(), next).Message(), "");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const HTTPRequest& req = requests.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/first");
    EXPECT_EQ(req.body, Encoded(next));
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(Encoded(next).size()));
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
  const Batch large = BatchBeyondFirstHTTP2Window();
  HTTPServer server(Always(Status(200)), pki, HTTPServer::EarlyHTTP2{.answers = false});
  auto client = NewClient(server.URL(), "", kToken, 5s);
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

// libcurl 7.88 (Debian 12), given a parsed URL handle (CURLOPT_CURLU) on a
// handle that has made a transfer, requests what the new URL handle says but
// keeps the effective URL text of the first transfer; 8.14 (Debian 13) no
// longer does, and the versions between were not tried. The client sets the
// text (CURLOPT_URL) beside the URL handle with every version, so that is
// checked everywhere, and the fault itself only where it is known to be:
// once 7.88 is no longer supported, the text can be left out.
TEST(LibcurlURLHandle, AReusedHandleKeepsTheFirstURLTextUnlessTheTextIsSet) {
  const unsigned int version = curl_version_info(CURLVERSION_NOW)->version_num;
  const bool faulty = (version >> 8) == 0x0758;  // 7.88.x
  const bool fixed = version >= 0x080e00;        // 8.14.0 and later
  HTTPServer server(Always(Status(200)));
  for (const bool withText : {false, true}) {
    SCOPED_TRACE(withText ? "URL handle and text" : "URL handle alone");
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::vector<CURLU*> urls;
    for (const char* path : {"/first", "/second"}) {
      urls.push_back(curl_url());
      ASSERT_EQ(curl_url_set(urls.back(), CURLUPART_URL, (server.URL() + path).c_str(), 0),
                CURLUE_OK);
    }
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    const std::size_t before = server.Requests().size();
    std::string effective;
    for (CURLU* url : urls) {
      if (withText) {
        char* text = nullptr;
        ASSERT_EQ(curl_url_get(url, CURLUPART_URL, &text, 0), CURLUE_OK);
        curl_easy_setopt(easy, CURLOPT_URL, text);
        curl_free(text);
      }
      curl_easy_setopt(easy, CURLOPT_CURLU, url);
      ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
      char* info = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &info);
      effective = info != nullptr ? info : "";
    }
    curl_easy_cleanup(easy);
    for (CURLU* url : urls) curl_url_cleanup(url);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, "/first");
    EXPECT_EQ(requests[before + 1].target, "/second");
    if (withText || fixed) {
      EXPECT_EQ(effective, server.URL() + "/second");
    } else if (faulty) {
      EXPECT_EQ(effective, server.URL() + "/first");
    }
  }
}

}  // namespace
}  // namespace agent::emit
