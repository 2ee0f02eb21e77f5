#pragma once
// The one loopback HTTP server of the unit tests and the benchmarks: it
// listens on 127.0.0.1 on an ephemeral port, answers each request with what
// the handler returns (a scripted reply) and records every request. Plain,
// or TLS (certificates from pki.h) with HTTP/2 offered in ALPN if asked,
// spoken through libnghttp2.
//
// It is the library `loopback_server` (tests/support/CMakeLists.txt): no
// test framework in it, so that bench_server (bench/server.cpp, a main()
// over it) links it too, in a build without the tests. Its files: the
// listener, TLS and the connections in http_server.cpp, each protocol's
// server in one of its own (http1_server.cpp, http2_server.cpp).
//
// One thread per connection. Idle, a connection costs its thread's stack
// and nothing else: every wait blocks in poll(2) on the socket and the
// server's stop descriptor, with no periodic wake-up. Every wait is bounded
// all the same: the destructor stops the server, and it stops by itself
// after its lifetime in any case.
//
// Thread safety: its accessors are safe from any thread while it serves;
// the handler runs on the server's threads, several at once (one per
// connection), so a handler that keeps state guards it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/pki.h"

namespace agent::testing {

struct HTTPRequest {
  std::string method;
  // As on the request line: a path, or an absolute URI for a proxy; over
  // HTTP/2, :path.
  std::string target;
  // Over HTTP/2 without its pseudo-headers, but :authority as "host".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool http2 = false;

  // The first value of a header (name compared case-insensitively), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What the server does with one request. Over HTTP/2 the handler is asked
// as soon as the request's headers are in, before its body (so `body` is
// empty there): an Early reply goes out at once, any other once the body
// is in.
struct HTTPReply {
  enum class Mode {
    Normal,       // status, headers and body with a Content-Length
    EndlessBody,  // status and headers, then a body that never ends
    Silent,       // read the request and never answer
    Reset,        // read the request and reset the connection
    Close,        // read the request and close the connection without an answer
    // Over HTTP/2 the early answer some servers give: at once, the status
    // and headers with END_STREAM and no body, then RST_STREAM(NO_ERROR),
    // the request body never read, and GOAWAY as `early` says. Counted in
    // EarlyAnswers(), not recorded in Requests(). Over HTTP/1.1, Normal.
    Early,
  };
  struct EarlyAnswer {
    // False: the reset comes alone, with no answer before it.
    bool answers = true;
    // GOAWAY (NO_ERROR, this stream the last) right after the reset, as a
    // server that closes the connection once it answered.
    bool goAway = false;
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Normal;
  EarlyAnswer early;
  std::chrono::milliseconds delay{0};  // before answering
};

using HTTPHandler = std::function<HTTPReply(const HTTPRequest&)>;

// How long a server lives unless told otherwise: longer than any test that
// uses one, short enough that a server a test forgot goes away by itself.
inline constexpr std::chrono::seconds kServerLifetime{60};

// How a server listens and speaks.
struct HTTPServerOptions {
  // It stops by itself this long after it started.
  std::chrono::seconds lifetime = kServerLifetime;
  // TLS with this server certificate; plain HTTP without.
  std::optional<TestPKI> tls{};
  // With `tls`: HTTP/2 offered first in ALPN ("h2", then "http/1.1");
  // without, "http/1.1" alone.
  bool http2 = false;
  // False: SETTINGS_INITIAL_WINDOW_SIZE 0, so that no request body goes
  // out over HTTP/2 before the answer: the window opens only for a body the
  // server reads (a Normal reply's). True: HTTP/2's default (64 KiB).
  bool http2WindowOpen = true;
  // Connections held at once; those beyond are closed at once, and not
  // counted. 0: no limit.
  std::size_t maxClients = 0;
  // False: requests are not kept (Requests() stays empty), for long runs.
  bool record = true;
  int backlog = 64;
};

class HTTPServer {
 public:
  static constexpr std::chrono::seconds kLifetime = kServerLifetime;
  // The most of a request's head and of its body that the server reads; a
  // request beyond either loses its connection. The head's cap bounds a
  // peer that never ends its headers, the body's a test's memory.
  static constexpr std::size_t kMaxHead = std::size_t{64} * 1024;
  static constexpr std::size_t kMaxBody = std::size_t{64} * 1024 * 1024;

  // A plain server; it stops by itself after `lifetime`.
  explicit HTTPServer(HTTPHandler handler, std::chrono::seconds lifetime = kLifetime);
  // A TLS server presenting `pki`'s server certificate, HTTP/1.1 only.
  HTTPServer(HTTPHandler handler, const TestPKI& pki);
  // Throws std::runtime_error when it cannot listen or set up TLS.
  HTTPServer(HTTPHandler handler, HTTPServerOptions options);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string URL() const;

  std::vector<HTTPRequest> Requests() const;
  // The requests recorded since the last call, forgotten by the server, so
  // that a long run keeps its memory flat.
  std::vector<HTTPRequest> TakeRequests();
  // Connections accepted so far (TLS ones count before the handshake).
  int Connections() const { return connections_.load(); }
  // Connections held now.
  int Open() const { return open_.load(); }
  // TLS handshakes completed, and those of them that resumed a session
  // (the server offers TLS 1.3 session tickets, OpenSSL's default).
  int Handshakes() const { return handshakes_.load(); }
  int ResumedHandshakes() const { return resumed_.load(); }
  // Requests given an Early reply over HTTP/2, and the bytes of request
  // bodies that reached the server on them all the same.
  int EarlyAnswers() const { return earlyAnswers_.load(); }
  int EarlyBodyBytes() const { return earlyBodyBytes_.load(); }
  // HTTP/1.1 requests that asked for "100 Continue" (and got it) before
  // their body.
  int Expects() const { return expects_.load(); }
  // Connections that spoke HTTP/2, and the RST_STREAM frames received on
  // them.
  int HTTP2Connections() const { return http2Connections_.load(); }
  int StreamResets() const { return streamResets_.load(); }

 private:
  struct TLS;
  class Conn;
  class HTTP2;
  void SetUpTLS(const TestPKI& pki);
  void AcceptLoop();
  void Serve(int fd);
  void ServeHTTP1(Conn& conn);
  void ServeHTTP2(Conn& conn);
  void Record(const HTTPRequest& req);
  // Waits `delay`; false when the server stopped meanwhile.
  bool Pause(std::chrono::milliseconds delay) const;
  bool Stopping() const;
  // poll(2) on `fd` for `events` and on the stop descriptor, until the
  // server's end; false when it stopped or the poll failed.
  bool Wait(int fd, short events) const;

  HTTPHandler handler_;
  HTTPServerOptions options_;
  std::unique_ptr<TLS> tls_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once the server stops
  int port_ = 0;
  std::chrono::steady_clock::time_point end_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> earlyAnswers_{0};
  std::atomic<int> earlyBodyBytes_{0};
  std::atomic<int> expects_{0};
  std::atomic<int> http2Connections_{0};
  std::atomic<int> streamResets_{0};
  mutable std::mutex mu_;
  std::vector<HTTPRequest> requests_;
  // One thread per connection; finished ones are joined as new ones come,
  // so that thousands of short connections do not pile up thread stacks.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

// Sets or unsets environment variables for the life of the object, and puts
// back what was there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_;
};

}  // namespace agent::testing
