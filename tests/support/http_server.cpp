// The loopback server: listening, TLS and ALPN, each accepted connection
// handed to the protocol it speaks, and what the server recorded.

#include "tests/support/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "internal/platform/base/ascii.h"
#include "tests/support/http_conn.h"
#include "tests/support/loopback.h"

namespace agent::testing {

namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL calls this during the handshake, with `arg` pointing at TLS::http2.
// SSL_select_next_proto walks our list first, so the server's order decides: a client offering
// "http/1.1,h2" to an HTTP/2 server gets h2.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                   unsigned int inLen, void* arg) {
  // ALPN's wire form: each name follows a byte holding its length. The arrays are static because
  // `*out` may point into them after the callback has returned.
  static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static const unsigned char kOnlyHTTP1[] = "\x08http/1.1";
  const bool http2 = *static_cast<const bool*>(arg);
  const unsigned char* ours = http2 ? kBoth : kOnlyHTTP1;
  // The 1 taken off is the literal's closing NUL: kBoth is 3 + 9 = 12 bytes, its sizeof 13.
  const unsigned int ourLen = http2 ? sizeof kBoth - 1 : sizeof kOnlyHTTP1 - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, ours, ourLen, in, inLen) != OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake still goes on, without ALPN; Conn::Protocol() is
    // then empty and Serve falls back to HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// --- requests ---------------------------------------------------------------

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::EqualNoCase(key, name)) return value;
  }
  return "";
}

// Tells a header sent with an empty value from one not sent; Header() returns "" for both.
bool HTTPRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return platform::EqualNoCase(h.first, name); });
}

// --- server -----------------------------------------------------------------

HTTPServer::HTTPServer(HTTPHandler handler, std::chrono::seconds lifetime)
    : HTTPServer(std::move(handler), HTTPServerOptions{.lifetime = lifetime}) {}

HTTPServer::HTTPServer(HTTPHandler handler, const TestPKI& pki)
    : HTTPServer(std::move(handler), HTTPServerOptions{.tls = pki}) {}

HTTPServer::HTTPServer(HTTPHandler handler, HTTPServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  // A TLS write to a peer that went away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Done before any descriptor is opened, so that a throw from here has none to close; `tls_`
  // frees its own context.
  if (options_.tls) SetUpTLS(*options_.tls);
  end_ = Clock::now() + options_.lifetime;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) throw std::runtime_error("eventfd failed");
  const LoopbackListener listener = ListenLoopback(options_.backlog, /*nonblocking=*/true);
  // The destructor does not run for an object whose constructor throws, so the eventfd is closed
  // by hand.
  if (listener.fd < 0) {
    ::close(stopFd_);
    throw std::runtime_error("listen on 127.0.0.1 failed");
  }
  listenFd_ = listener.fd;
  port_ = listener.port;
  // Started last: the thread reads the descriptors and `end_` without a lock, so they must be set
  // by now.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void HTTPServer::SetUpTLS(const TestPKI& pki) {
  tls_ = std::make_unique<TLS>();
  tls_->http2 = options_.http2;
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr) throw std::runtime_error("openssl: server context");
  BIO* certs = BIO_new_mem_buf(pki.certPEM.data(), static_cast<int>(pki.certPEM.size()));
  BIO* key = BIO_new_mem_buf(pki.keyPEM.data(), static_cast<int>(pki.keyPEM.size()));
  bool ok = certs != nullptr && key != nullptr;
  // The first certificate is the server's, any after it the chain it sends.
  for (bool leaf = true; ok; leaf = false) {
    X509* cert = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    // Null means no further certificate could be read: a failure if not even the leaf was there,
    // otherwise the end of the chain.
    if (cert == nullptr) {
      ok = !leaf;
      break;
    }
    // Ownership differs between the two calls: SSL_CTX_use_certificate takes a reference of its
    // own, so the leaf is freed here, while add0 takes over the certificate and leaves it to us
    // only when it fails.
    if (leaf) {
      ok = SSL_CTX_use_certificate(tls_->ctx, cert) == 1;
      X509_free(cert);
    } else if (SSL_CTX_add0_chain_cert(tls_->ctx, cert) != 1) {
      X509_free(cert);
      ok = false;
    }
  }
  EVP_PKEY* pkey = ok ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
  // The certificate must be loaded by now: OpenSSL then refuses a key that does not belong to it.
  ok = pkey != nullptr && SSL_CTX_use_PrivateKey(tls_->ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  BIO_free(certs);
  BIO_free(key);
  if (!ok) throw std::runtime_error("openssl: server certificate or key");
  // The callback keeps a pointer to the flag, not its value, so the TLS object has to outlive
  // every handshake; the destructor joins the threads before the members go.
  SSL_CTX_set_alpn_select_cb(tls_->ctx, &SelectProtocol, &tls_->http2);
}

HTTPServer::~HTTPServer() {
  stop_ = true;
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflow; the threads see
  // `stop_` at their next wait in any case.
  (void)!::write(stopFd_, &one, sizeof one);
  // The acceptor goes first: it alone adds to or erases from `workers_`, so after this join the
  // list can be walked without a lock. A handler still running holds the destructor up until it
  // returns. The descriptors are closed last, since the threads poll them.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string HTTPServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<HTTPRequest> HTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HTTPRequest> HTTPServer::TakeRequests() {
  std::lock_guard lock(mu_);
  // Swapping the list out under the lock means a request recorded meanwhile lands in the next
  // call's result, neither lost nor returned twice.
  return std::exchange(requests_, {});
}

void HTTPServer::Record(const HTTPRequest& req) {
  if (!options_.record) return;
  std::lock_guard lock(mu_);
  requests_.push_back(req);
}

// Nothing sets `stop_` when the lifetime runs out; that end is found by the clock alone.
bool HTTPServer::Stopping() const { return stop_.load() || Clock::now() >= end_; }

bool HTTPServer::Wait(int fd, short events) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (stop_.load() || left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
    // poll takes an int of milliseconds. A lifetime of 30 days is 2,592,000,000 ms, above INT_MAX,
    // so the first poll waits 2,147,483,647 ms and the next round the 444,516,353 left.
    const int rc = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (rc < 0 && errno != EINTR) return false;
    // A stop wins over a ready socket. An error or hang-up on `fd` counts as ready too, and the
    // caller's next read or write then reports it. A timeout or EINTR goes round again with the
    // time left worked out anew.
    if (rc > 0) return p[1].revents == 0 && p[0].revents != 0;
  }
}

bool HTTPServer::Pause(std::chrono::milliseconds delay) const {
  const auto until = Clock::now() + delay;
  while (!Stopping() && Clock::now() < until) {
    pollfd p{stopFd_, POLLIN, 0};
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with a timeout of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) > 0) return false;
  }
  return !Stopping();
}

void HTTPServer::AcceptLoop() {
  while (Wait(listenFd_, POLLIN)) {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // The listener is non-blocking: an empty queue fails with EAGAIN, and the outer loop goes
      // back to waiting.
      if (fd < 0) break;
      // Only this thread raises `open_`, so the check and the increment below cannot together pass
      // the limit; a worker ending in between only lowers it.
      if (options_.maxClients > 0 &&
          static_cast<std::size_t>(open_.load()) >= options_.maxClients) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      ++open_;
      // `done` is the last thing a worker sets, so this join hardly waits. It must come before the
      // erase, as destroying a joinable std::thread ends the process.
      std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      // Shared with the thread, because the Worker holding it moves whenever the vector grows or
      // is compacted.
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, done] {
                            // Serve's Conn has closed the socket by the time `open_` drops.
                            Serve(fd);
                            --open_;
                            *done = true;
                          }),
                          done});
    }
  }
}

// The Conn owns `fd` and closes it on each return below. Handshake() succeeds at once on a plain
// server, but fails on a TLS server whose SSL object could not be made, so such a connection is
// not served in the clear.
void HTTPServer::Serve(int fd) {
  Conn conn(*this, fd, tls_ ? tls_->ctx : nullptr);
  if (!conn.Handshake()) return;
  if (tls_) {
    ++handshakes_;
    if (conn.Resumed()) ++resumed_;
  }
  if (conn.Protocol() == "h2") {
    ++http2Connections_;
    ServeHTTP2(conn);
    return;
  }
  ServeHTTP1(conn);
}

// --- environment ------------------------------------------------------------

void ScopedEnv::Remember(const std::string& name) {
  // Only the first value counts: with X=1 outside, Set(X, 2) and then Set(X, 3) must still restore
  // 1, not 2.
  for (const auto& s : saved_) {
    if (s.first == name) return;
  }
  const char* old = std::getenv(name.c_str());
  // Copied, since a later setenv may overwrite what getenv returned. A null pointer marks a
  // variable that was not set, as distinct from an empty one.
  saved_.emplace_back(name, old != nullptr ? std::make_unique<std::string>(old) : nullptr);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace agent::testing
