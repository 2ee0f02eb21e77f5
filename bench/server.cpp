// A minimal keep-alive backend for the posting, memory and fleet
// benchmarks. It listens on 127.0.0.1 only, answers every request at once
// with a fixed status and an empty body, and counts connections and
// requests.
//
//   bench_server [-status N] [-seconds N] [-tls CERT KEY] [-h2]
//                [-outage FROM LENGTH] [-timeline FILE] [-max-clients N]
//
//   -tls         TLS (OpenSSL) on every connection, HTTP/1.1 inside
//   -h2          with -tls: offers HTTP/2 in ALPN, and speaks it when the
//                client picks it (libnghttp2); HTTP/1.1 otherwise
//   -outage      answers 503 from second FROM for LENGTH seconds after start;
//                SIGUSR1 also starts an outage and SIGUSR2 ends it
//   -timeline    one line a second: "second S requests R status2xx A
//                status5xx B open O accepted C answering N"
//   -max-clients connections held at once (default 64; more are closed)
//
// Prints "port N" when it listens; stops on SIGINT or SIGTERM, or by itself
// after -seconds (default 120), and then prints
// "connections N requests M expects E h2 H h2_resets R" (E: HTTP/1.1
// requests that asked for "100 Continue" before sending their body; H:
// connections that spoke HTTP/2; R: RST_STREAM frames received).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds on what one client may make the server hold.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kBacklog = 1024;    // a fleet connects all at once
constexpr int kPollMillis = 200;  // how often the stop conditions are looked at
constexpr int kWriteWaitMillis = 1000;

volatile std::sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }
// SIGUSR1 starts an outage (every answer 503), SIGUSR2 ends it.
volatile std::sig_atomic_t outageSignalled = 0;
void onOutage(int sig) { outageSignalled = sig == SIGUSR1 ? 1 : 0; }

struct Options {
  int status = 200;
  long seconds = 120;
  const char* cert = nullptr;
  const char* key = nullptr;
  bool h2 = false;
  long outageFrom = -1;
  long outageLength = 0;
  const char* timeline = nullptr;
  std::size_t maxClients = 64;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header `name` (lower case) in a header block, or empty.
std::string header(std::string_view head, std::string_view name) {
  const std::string low = lower(head);
  const std::string key = "\r\n" + std::string(name) + ":";
  const auto at = low.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  const auto end = head.find("\r\n", start);
  std::string_view v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return std::string(v);
}

bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, kWriteWaitMillis) == 1;
}

class Server;

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  nghttp2_session* h2 = nullptr;
  Server* server = nullptr;
  std::string in;
  bool continued = false;  // "100 Continue" already sent for the request in `in`
  bool failed = false;     // a write failed; the connection goes

  ~Conn() {
    if (h2 != nullptr) nghttp2_session_del(h2);
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Writes all of `data`, waiting a bounded time when the socket is full.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        const int err = SSL_get_error(ssl, n);
        if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) || !waitWritable(fd)) {
          return false;
        }
        continue;
      }
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN && waitWritable(fd)) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }
};

class Server {
 public:
  explicit Server(const Options& o) : opt_(o), start_(Clock::now()) {}
  ~Server() {
    conns_.clear();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (timeline_ != nullptr) std::fclose(timeline_);
  }

  bool Setup() {
    if (opt_.timeline != nullptr) {
      timeline_ = std::fopen(opt_.timeline, "w");
      if (timeline_ == nullptr) return false;
    }
    if (opt_.cert == nullptr) return true;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, opt_.cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, opt_.key, SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return false;
    }
    SSL_CTX_set_alpn_select_cb(ctx_, &Server::selectProtocol, this);
    return true;
  }

  int Listen() {
    const agent::testing::LoopbackListener listener =
        agent::testing::ListenLoopback(kBacklog, /*nonblocking=*/true);
    listener_ = listener.fd;
    return listener.fd < 0 ? -1 : listener.port;
  }

  void Serve() {
    const auto deadline = start_ + std::chrono::seconds(opt_.seconds);
    auto nextTick = start_ + std::chrono::seconds(1);
    while (stopRequested == 0 && Clock::now() < deadline) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::list<Conn>::iterator> order;
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        fds.push_back({it->fd, POLLIN, 0});
        order.push_back(it);
      }
      if (::poll(fds.data(), fds.size(), kPollMillis) > 0) {
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents != 0 && !readFrom(*order[i - 1])) conns_.erase(order[i - 1]);
        }
        if (fds[0].revents != 0) accept();
      }
      for (; Clock::now() >= nextTick; nextTick += std::chrono::seconds(1)) tick();
    }
  }

  long connections() const { return connections_; }
  long requests() const { return requests_; }
  long expects() const { return expects_; }
  long h2Connections() const { return h2Connections_; }
  long resets() const { return resets_; }

  // The status for a request arriving now.
  int Status() const {
    const long at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
    const bool scheduled =
        opt_.outageFrom >= 0 && at >= opt_.outageFrom && at < opt_.outageFrom + opt_.outageLength;
    const bool out = scheduled || outageSignalled != 0;
    return out ? 503 : opt_.status;
  }

  void Answered(int status) {
    ++requests_;
    ++tickRequests_;
    if (status >= 200 && status <= 299) ++tick2xx_;
    if (status >= 500) ++tick5xx_;
  }

 private:
  static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                            const unsigned char* in, unsigned int inlen, void* arg) {
    const auto* self = static_cast<const Server*>(arg);
    static const unsigned char h2[] = "\x02h2\x08http/1.1";
    static const unsigned char h1[] = "\x08http/1.1";
    const unsigned char* ours = self->opt_.h2 ? h2 : h1;
    const unsigned int ourLen = self->opt_.h2 ? sizeof h2 - 1 : sizeof h1 - 1;
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, ourLen, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void tick() {
    if (timeline_ != nullptr) {
      ++second_;
      std::fprintf(timeline_,
                   "second %ld requests %ld status2xx %ld status5xx %ld open %zu accepted %ld "
                   "answering %d\n",
                   second_, tickRequests_, tick2xx_, tick5xx_, conns_.size(), tickAccepted_,
                   Status());
      std::fflush(timeline_);
    }
    tickRequests_ = tick2xx_ = tick5xx_ = tickAccepted_ = 0;
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (conns_.size() >= opt_.maxClients) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn& c = conns_.emplace_back();
      c.fd = fd;
      c.server = this;
      if (ctx_ != nullptr) {
        c.ssl = SSL_new(ctx_);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
          conns_.pop_back();
          continue;
        }
        SSL_set_accept_state(c.ssl);
      }
      ++connections_;
      ++tickAccepted_;
    }
  }

  // Reads what is there and answers every complete request in it; false
  // when the connection is finished.
  bool readFrom(Conn& c) {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n;
      if (c.ssl != nullptr) {
        if (!c.handshaken) {
          const int rc = SSL_do_handshake(c.ssl);
          if (rc != 1) {
            const int err = SSL_get_error(c.ssl, rc);
            return err == SSL_ERROR_WANT_READ ||
                   (err == SSL_ERROR_WANT_WRITE && waitWritable(c.fd));
          }
          c.handshaken = true;
          if (!startProtocol(c)) return false;
        }
        const int got = SSL_read(c.ssl, chunk, sizeof chunk);
        if (got <= 0) {
          const int err = SSL_get_error(c.ssl, got);
          return err == SSL_ERROR_WANT_READ;
        }
        n = got;
      } else {
        n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
      }
      const std::string_view data(chunk, static_cast<std::size_t>(n));
      if (!(c.h2 != nullptr ? readH2(c, data) : readH1(c, data))) return false;
    }
  }

  bool startProtocol(Conn& c) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(c.ssl, &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), len) != "h2") return true;
    ++h2Connections_;
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Server::onFrame);
    // libcurl resets every stream it is done with; the library's guard
    // against floods of resets would otherwise end a busy benchmark
    // connection after about a thousand posts.
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_stream_reset_rate_limit(opt, 1ULL << 40, 1ULL << 40);
    const int rc = nghttp2_session_server_new2(&c.h2, cbs, &c, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    return nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, settings, 1) == 0 && flushH2(c);
  }

  // A request is complete when its stream ends; it is answered at once.
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) c->server->resets_++;
    const bool request = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (!request || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    const int status = c->server->Status();
    const std::string code = std::to_string(status);
    nghttp2_nv nva[] = {
        {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
         const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(code.data())), 7, code.size(),
         NGHTTP2_NV_FLAG_NONE},
        {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("content-length")),
         const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("0")), 14, 1, NGHTTP2_NV_FLAG_NONE},
    };
    if (nghttp2_submit_response(session, frame->hd.stream_id, nva, 2, nullptr) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c->server->Answered(status);
    return 0;
  }

  bool readH2(Conn& c, std::string_view data) {
    const auto used =
        nghttp2_session_mem_recv(c.h2, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (used < 0) return false;
    return flushH2(c) && (nghttp2_session_want_read(c.h2) != 0);
  }

  bool flushH2(Conn& c) {
    for (;;) {
      const uint8_t* out = nullptr;
      const auto n = nghttp2_session_mem_send(c.h2, &out);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!c.Send(
              std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)))) {
        return false;
      }
    }
  }

  bool readH1(Conn& c, std::string_view data) {
    c.in.append(data);
    for (;;) {
      const auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return c.in.size() <= kMaxHeaderBytes;
      const std::string_view head(c.in.data(), end + 2);
      const std::size_t body = std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
      if (body > kMaxBodyBytes) return false;
      if (!c.continued && lower(header(head, "expect")) == "100-continue") {
        if (!c.Send("HTTP/1.1 100 Continue\r\n\r\n")) return false;
        c.continued = true;
        ++expects_;
      }
      const std::size_t total = end + 4 + body;
      if (c.in.size() < total) return true;
      const bool closeAfter = lower(header(head, "connection")) == "close";
      c.in.erase(0, total);
      c.continued = false;
      const int status = Status();
      Answered(status);
      if (!c.Send(responseFor(status)) || closeAfter) return false;
    }
  }

  static std::string responseFor(int status) {
    const char* reason = status == 200 ? "OK" : status == 503 ? "Service Unavailable" : "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n\r\n";
  }

  const Options opt_;
  const Clock::time_point start_;
  SSL_CTX* ctx_ = nullptr;
  FILE* timeline_ = nullptr;
  int listener_ = -1;
  std::list<Conn> conns_;  // stable addresses: nghttp2 holds a pointer to its Conn
  long connections_ = 0;
  long requests_ = 0;
  long expects_ = 0;
  long h2Connections_ = 0;
  long resets_ = 0;  // RST_STREAM frames received
  long second_ = 0;
  long tickRequests_ = 0, tick2xx_ = 0, tick5xx_ = 0, tickAccepted_ = 0;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const int left = argc - i - 1;
    if (a == "-h2") {
      o.h2 = true;
    } else if (a == "-status" && left >= 1) {
      o.status = std::atoi(argv[++i]);
    } else if (a == "-seconds" && left >= 1) {
      o.seconds = std::atol(argv[++i]);
    } else if (a == "-timeline" && left >= 1) {
      o.timeline = argv[++i];
    } else if (a == "-max-clients" && left >= 1) {
      o.maxClients = static_cast<std::size_t>(std::clamp(std::atol(argv[++i]), 1L, 10000L));
    } else if (a == "-tls" && left >= 2) {
      o.cert = argv[++i];
      o.key = argv[++i];
    } else if (a == "-outage" && left >= 2) {
      o.outageFrom = std::atol(argv[++i]);
      o.outageLength = std::atol(argv[++i]);
    } else {
      return false;
    }
  }
  o.seconds = std::clamp(o.seconds, 1L, 3600L);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fputs(
        "usage: bench_server [-status N] [-seconds N] [-tls CERT KEY] [-h2] "
        "[-outage FROM LENGTH] [-timeline FILE] [-max-clients N]\n",
        stderr);
    return 2;
  }
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);
  std::signal(SIGUSR1, onOutage);
  std::signal(SIGUSR2, onOutage);
  std::signal(SIGPIPE, SIG_IGN);  // SSL_write has no MSG_NOSIGNAL

  Server server(opt);
  if (!server.Setup()) {
    std::fputs("bench_server: TLS or timeline set-up failed\n", stderr);
    return 1;
  }
  const int port = server.Listen();
  if (port < 0) {
    std::perror("bench_server: listen");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server.Serve();
  std::printf("connections %ld requests %ld expects %ld h2 %ld h2_resets %ld\n",
              server.connections(), server.requests(), server.expects(), server.h2Connections(),
              server.resets());
  return 0;
}
