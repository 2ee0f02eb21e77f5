#pragma once
// A scripted HTTP/1.1 server for tests: it listens on 127.0.0.1 on an
// ephemeral port, answers each request with what the handler returns and
// records every request. Plain or TLS (with certificates made at test time).
// Every wait inside it is bounded; the destructor stops it, and it stops by
// itself after kLifetime in any case.
// Thread safety: its accessors are safe from any thread while it serves;
// the handler runs on the server's threads, several at once (one per
// connection), so a handler that keeps state guards it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace agent::testing {

struct HTTPRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or an absolute URI for a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // The first value of a header (name compared case-insensitively), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HTTPReply {
  enum class Mode {
    Normal,       // status, headers and body with a Content-Length
    EndlessBody,  // status and headers, then a chunked body that never ends
    Silent,       // read the request and never answer
    Reset,        // read the request and reset the connection
    Close,        // read the request and close the connection without an answer
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Normal;
  std::chrono::milliseconds delay{0};  // before answering
};

using HTTPHandler = std::function<HTTPReply(const HTTPRequest&)>;

// A throw-away certificate authority and one server certificate it signed.
struct TestPKI {
  // The PEM of the authority's certificate, to trust through SSL_CERT_FILE.
  std::string caPEM;
  std::string certPEM;
  std::string keyPEM;
};

// Makes a new authority and a server certificate for `names`, each either
// "IP:a.b.c.d" or "DNS:name" (none: no subjectAltName at all), with
// `commonName` as the subject's CN when it is given. The authority is named
// `authorityName` when it is given (two authorities of one name, as a
// renewed root and the one it replaces), or a name of its own.
TestPKI MakeTestPKI(const std::vector<std::string>& names, const std::string& commonName = "",
                    const std::string& authorityName = "");

// The file name OpenSSL's hashed-directory lookup reads for the issuer
// named like this certificate's subject, without the ".N": eight lower-case
// hex digits.
std::string SubjectHash(const std::string& certPEM);

// `certPEM` as a TRUSTED CERTIFICATE block carrying trust settings, as
// `openssl x509 -trustout` writes it: the purpose `trust` (such as
// "serverAuth") added to those it is trusted for and `reject` to those it
// is refused for, each when given.
std::string TrustedForm(const std::string& certPEM, const char* trust, const char* reject);

// `count` self-signed authorities of distinct names (one key between them:
// made by the thousand, quickly), as PEM.
std::vector<std::string> MakeAuthorities(int count);

// The judge of what a client may trust: whether the host's `openssl verify
// -purpose sslserver`, in this process's environment (SSL_CERT_FILE,
// SSL_CERT_DIR), accepts `served`'s server certificate for 127.0.0.1.
bool OpenSSLVerifies(const TestPKI& served);

class HTTPServer {
 public:
  static constexpr std::chrono::seconds kLifetime{60};

  // A plain server; it stops by itself after `lifetime`.
  explicit HTTPServer(HTTPHandler handler, std::chrono::seconds lifetime = kLifetime);
  // A TLS server presenting `pki`'s server certificate.
  HTTPServer(HTTPHandler handler, const TestPKI& pki);

  // A TLS server that also offers HTTP/2 (preferred in ALPN) and answers
  // early there, as servers may: as soon as a request's headers are in, the
  // handler's status with no body, then RST_STREAM with NO_ERROR, the body
  // never read. Requests over HTTP/1.1 are served as by any HTTPServer.
  struct EarlyHTTP2 {
    // False: no flow-control window is opened for request bodies, so none
    // goes out before the answer. True: HTTP/2's default window (64 KiB),
    // so the body is going out while the answer comes.
    bool windowOpen = false;
    // GOAWAY (NO_ERROR, this stream the last) right after the reset, as a
    // server that closes the connection once it answered.
    bool goAway = false;
    // False: the reset comes alone, with no answer before it.
    bool answers = true;
  };
  HTTPServer(HTTPHandler handler, const TestPKI& pki, EarlyHTTP2 early);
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
  // Requests answered early (or only reset) over HTTP/2, not in Requests(),
  // and the bytes of request bodies that reached the server on them all the
  // same.
  int EarlyAnswers() const { return earlyAnswers_.load(); }
  int EarlyBodyBytes() const { return earlyBodyBytes_.load(); }

 private:
  struct TLS;
  class Conn;
  void Start(std::chrono::seconds lifetime);
  void StartTls(const TestPKI& pki);
  void AcceptLoop();
  void Serve(int fd);
  void AnswerEarly(Conn& conn);
  bool Stopping() const;

  HTTPHandler handler_;
  std::unique_ptr<TLS> tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point end_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  bool http2_ = false;
  EarlyHTTP2 early_;
  std::atomic<int> earlyAnswers_{0};
  std::atomic<int> earlyBodyBytes_{0};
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
