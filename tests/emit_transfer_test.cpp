// One request on the handle: its time limit, cancellation, endless and oversized answers, transport
// failures with their cause, and an answer that comes over HTTP/2 before the body went out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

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

TEST_F(ClientTest, SilentServerFailsAtTheTimeLimit) {
  HTTPReply silent;
  silent.mode = HTTPReply::Mode::Silent;
  HTTPServer server(Always(silent));
  auto client = NewClient(server.URL(), kEventsPath, kToken, 1s);
  const auto start = Clock::now();
  const platform::Error err = client->Send(Context::Background(), SampleBody());
  const auto took = Clock::now() - start;
  const std::string& message = err.Message();
  EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
  EXPECT_NE(message, "emit: post events: ");
  EXPECT_TRUE(err.Is(platform::ErrorKind::TimedOut)) << message;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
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
    auto client = NewClient(server.URL(), kEventsPath, kToken, 10s);
    const Context ctx = Context::WithCancel();
    if (!c.cancelAfter) ctx.Cancel();
    std::jthread canceller([ctx, &c] {
      if (!c.cancelAfter) return;
      std::this_thread::sleep_for(*c.cancelAfter);
      ctx.Cancel();
    });
    const auto start = Clock::now();
    const platform::Error err = client->Send(ctx, SampleBody());
    EXPECT_EQ(err.Message(), "emit: post events: context canceled");
    EXPECT_TRUE(err.Is(platform::ErrorKind::Cancelled));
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
  auto client = NewClient(server.URL(), kEventsPath, kToken, 10s);
  const auto start = Clock::now();
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(Send(*client), "emit: post events: status 500");
  EXPECT_LT(Clock::now() - start, 3s);
  // The abandoned connections are not handed out again.
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(server.Requests().size(), 3u);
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
    auto client = NewClient(url, kEventsPath, kToken, 5s);
    const auto err = client->Send(Context::Background(), SampleBody());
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
    auto client = NewClient(c.url, kEventsPath, kToken, 5s);
    const std::string message = Send(*client);
    EXPECT_TRUE(message.starts_with(c.message)) << message.substr(0, 200);
    EXPECT_EQ(message.find("aaaa"), std::string::npos);
  }
  EXPECT_EQ(longLine.Requests().size(), 1u);
  EXPECT_EQ(longLocation.Requests().size(), 1u);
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
  const std::string body = BodyBeyondFirstHTTP2Window();
  struct Mode {
    const char* name;
    bool windowOpen;
    HTTPReply::EarlyAnswer early;
  };
  const Mode modes[] = {
      {"window closed, reset", false, {}},
      {"window open, reset", true, {}},
      {"window open, reset and GOAWAY", true, {.goAway = true}},
  };
  for (const auto& mode : modes) {
    for (const int status : {200, 204, 401, 404, 429, 503}) {
      SCOPED_TRACE(std::string(mode.name) + ", status " + std::to_string(status));
      HTTPServer server(Always(Early(status, mode.early)),
                        {.tls = pki, .http2 = true, .http2WindowOpen = mode.windowOpen});
      auto client = NewClient(server.URL(), kEventsPath, kToken, 5s);
      const auto start = Clock::now();
      const std::string message = client->Send(Context::Background(), body).Message();
      EXPECT_LT(Clock::now() - start, 3s);
      const bool ok = status / 100 == 2;
      EXPECT_EQ(message, ok ? "" : "emit: post events: status " + std::to_string(status));
      EXPECT_EQ(server.EarlyAnswers(), 1);
      EXPECT_LT(server.EarlyBodyBytes(), static_cast<int>(body.size()));
      EXPECT_TRUE(server.Requests().empty()) << "posted again over HTTP/1.1";
    }
  }
}

}  // namespace
}  // namespace agent::emit
