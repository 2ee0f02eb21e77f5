#pragma once
// What the events client's tests share: a sample body, scripted replies,
// and the fixtures that give every test an environment without proxy
// settings (and, for TLS, roots of its own). A test file takes them with
// `using namespace agent::emit::fixture;`.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/emit/client.h"
#include "internal/agent/emit/engine.h"
#include "internal/platform/os/context.h"
#include "tests/support/http_server.h"
#include "tests/support/pki.h"
#include "tests/support/support.h"

namespace agent::emit::fixture {

using platform::Context;
using testing::HTTPReply;
using testing::HTTPRequest;
using testing::HTTPServer;

inline constexpr const char* kToken = "s3cr3t-token";
// The path the agent's configuration gives by default.
inline constexpr const char* kEventsPath = "/v1/agent/events";

// A body as the flush writes one (run/wire.h): the client posts it as given.
inline const std::string& SampleBody() {
  static const std::string kBody = R"({"agent_id":"agent-1","sent_at":"2024-05-01T10:00:00Z",)"
                                   R"("events":[{"host":{},"type":"host.inventory"}]})";
  return kBody;
}

// 1 MiB, far larger than HTTP/2's first flow-control window (64 KiB): a
// server that never opens the window further always answers before the
// body went out.
inline std::string BodyBeyondFirstHTTP2Window() {
  return R"({"agent_id":"agent-1","sent_at":"2024-05-01T10:00:00Z","events":[{"raw":")" +
         std::string(std::size_t{1} << 20, 'x') + R"("}]})";
}

// libcurl before 8.14 drops an HTTP/2 answer that came complete before the
// request body had all gone out, once the stream is closed (measured on
// 7.88.1, Debian 12; 8.14.1, Debian 13, delivers it). The client works
// around it only there.
inline bool LibcurlDropsEarlyAnswers() {
  return curl_version_info(CURLVERSION_NOW)->version_num < 0x080e00;
}

inline HTTPReply Status(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HTTPReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  return reply;
}

// Over HTTP/2 the answer as soon as the request's headers are in, then a
// reset of the stream; over HTTP/1.1 the status.
inline HTTPReply Early(int status, HTTPReply::EarlyAnswer early) {
  HTTPReply reply = Status(status);
  reply.mode = HTTPReply::Mode::Early;
  reply.early = early;
  return reply;
}

inline HTTPReply Redirect(int status, const std::string& location) {
  return Status(status, {{"Location", location}});
}

inline testing::HTTPHandler Always(HTTPReply reply) {
  return [reply](const HTTPRequest&) { return reply; };
}

inline std::string Send(const Client& client, const Context& ctx = Context::Background()) {
  return client.Send(ctx, SampleBody()).Message();
}

inline std::string Port(const HTTPServer& server) { return std::to_string(server.Port()); }

// The time limit of a post in tests that time nothing: room for a loaded
// machine, and for an emulator (qemu-user), under which OpenSSL's
// handshakes are many times slower. A hang still fails the test.
inline std::chrono::seconds RoomyLimit() {
  return std::chrono::seconds(testing::Emulated() ? 120 : 30);
}

// What this libcurl writes before the reason when it refuses a server's
// certificate (CURLE_PEER_FAILED_VERIFICATION): "SSL certificate problem"
// up to 8.21, "SSL certificate OpenSSL verify result" from 8.22. Learnt
// once, from a refusal of its own, so that a test asserts the refusal and
// not one version's words.
inline const std::string& CertificateRefusal() {
  static const std::string kPrefix = [] {
    const auto served = testing::MakeTestPKI({"IP:127.0.0.1"});
    const auto other = testing::MakeTestPKI({"IP:127.0.0.1"});
    testing::TempDir dir;
    const std::string caFile = dir.Write("ca.pem", other.caPEM);
    HTTPServer server(Always(Status(200)), served);
    char errors[CURL_ERROR_SIZE] = "";
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, server.URL().c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(RoomyLimit().count()));
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION) << errors;
    const std::string text = errors;
    return "emit: post events: " + text.substr(0, text.find(": ")) + ": ";
  }();
  return kPrefix;
}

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
      auto client = NewClient(server.URL(), kEventsPath, kToken, RoomyLimit());
      const std::string message = Send(*client);
      EXPECT_TRUE(message.empty() || message.starts_with(CertificateRefusal())) << message;
      return;
    }
    const bool judged = testing::OpenSSLVerifies(served);
    if (trusted) {
      EXPECT_EQ(judged, *trusted) << "openssl verify disagrees with the row";
    }
    const std::size_t before = server.Requests().size();
    for (int post = 0; post < 2; ++post) {
      auto client = NewClient(server.URL(), kEventsPath, kToken, RoomyLimit());
      const std::string message = Send(*client);
      if (judged) {
        EXPECT_EQ(message, "");
      } else {
        EXPECT_TRUE(message.starts_with(CertificateRefusal())) << message;
      }
    }
    EXPECT_EQ(server.Requests().size(), before + (judged ? 2 : 0));
  }
  testing::TempDir dir_;
};

// One post of the sample body through `http`: its final status, or a test
// failure and none.
inline std::optional<int> Post(Engine& http) {
  auto status = http.Post(Context::Background(), SampleBody());
  if (!status) {
    ADD_FAILURE() << status.error().Message();
    return std::nullopt;
  }
  return *status;
}

}  // namespace agent::emit::fixture
