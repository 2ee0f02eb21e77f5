#pragma once
// What the loopback server's own files share (http_server.cpp, and its
// two protocols, http1_server.cpp and http2_server.cpp): one accepted
// connection. Not for tests: they use http_server.h.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/http_server.h"

namespace agent::testing {

// One read from a connection: as large as a TLS record, so that one
// SSL_read is one recv.
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

inline bool HasLength(int status) { return status != 204 && status != 304; }

// --- connections ------------------------------------------------------------

struct HTTPServer::TLS {
  SSL_CTX* ctx = nullptr;
  bool http2 = false;  // what SelectProtocol offers
  ~TLS() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS, on a non-blocking socket; every
// wait gives up once the server stops.
class HTTPServer::Conn {
 public:
  Conn(const HTTPServer& server, int fd, SSL_CTX* tls) : server_(server), fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
    }
  }
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

  // The protocol agreed in the TLS handshake ("h2", "http/1.1"), if any.
  std::string_view Protocol() const {
    const unsigned char* name = nullptr;
    unsigned int len = 0;
    if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &name, &len);
    return name != nullptr ? std::string_view(reinterpret_cast<const char*>(name), len) : "";
  }

  bool Handshake() {
    if (ssl_ == nullptr) return server_.tls_ == nullptr;
    for (;;) {
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, rc))) return false;
    }
  }

  // Bytes read into `buf`; 0 when the peer closed, on error or on stop.
  std::size_t Read(char* buf, std::size_t size) {
    for (;;) {
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, buf, static_cast<int>(size));
        if (n > 0) return static_cast<std::size_t>(n);
        if (!WaitFor(SSL_get_error(ssl_, n))) return 0;
        continue;
      }
      const ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0 || (errno != EAGAIN && errno != EINTR) || !server_.Wait(fd_, POLLIN)) return 0;
    }
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
        } else if (!WaitFor(SSL_get_error(ssl_, n))) {
          return false;
        }
        continue;
      }
      // errno tells only after a -1; a 0 is a failure of its own.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !server_.Wait(fd_, POLLOUT)) {
        return false;
      }
    }
    return true;
  }

  // Closes with a TCP reset rather than an orderly shutdown.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

 private:
  bool WaitFor(int sslError) {
    if (sslError == SSL_ERROR_WANT_READ) return server_.Wait(fd_, POLLIN);
    if (sslError == SSL_ERROR_WANT_WRITE) return server_.Wait(fd_, POLLOUT);
    return false;
  }

  const HTTPServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace agent::testing
