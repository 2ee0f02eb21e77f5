// A minimal HTTP/1.1 keep-alive backend for the posting benchmarks. It
// listens on 127.0.0.1 only, answers every request at once with a fixed
// status and an empty body, and counts connections and requests.
//
//   bench_server [-status N] [-seconds N]
//
// Prints "port N" when it listens; stops on SIGINT or SIGTERM, or by itself
// after -seconds (default 120), and then prints
// "connections N requests M expects E" (E: requests that asked for
// "100 Continue" before sending their body).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback.h"

namespace {

// Bounds on what one client may make the server hold.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxClients = 64;
constexpr int kPollMillis = 200;  // how often the stop conditions are looked at

volatile std::sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

struct Conn {
  int fd;
  std::string in;
  bool continued = false;  // "100 Continue" already sent for the request in `in`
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

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Server {
 public:
  explicit Server(int status) : response_(responseFor(status)) {}

  int Listen() {
    const agent::testing::LoopbackListener listener =
        agent::testing::ListenLoopback(64, /*nonblocking=*/true);
    listener_ = listener.fd;
    return listener.fd < 0 ? -1 : listener.port;
  }

  void Serve(std::chrono::steady_clock::time_point deadline) {
    while (stopRequested == 0 && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), kPollMillis) <= 0) continue;
      for (std::size_t i = fds.size() - 1; i >= 1; --i) {
        if (fds[i].revents != 0 && !readFrom(conns_[i - 1])) close(i - 1);
      }
      if (fds[0].revents != 0) accept();
    }
  }

  long connections() const { return connections_; }
  long requests() const { return requests_; }
  long expects() const { return expects_; }

 private:
  static std::string responseFor(int status) {
    const char* reason = status == 200 ? "OK" : status == 503 ? "Service Unavailable" : "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n\r\n";
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (conns_.size() >= kMaxClients) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns_.push_back({fd, {}, false});
      ++connections_;
    }
  }

  void close(std::size_t i) {
    ::close(conns_[i].fd);
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Reads what is there and answers every complete request in it; false
  // when the connection is finished.
  bool readFrom(Conn& c) {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    c.in.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return c.in.size() <= kMaxHeaderBytes;
      const std::string_view head(c.in.data(), end + 2);
      const std::size_t body = std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
      if (body > kMaxBodyBytes) return false;
      if (!c.continued && lower(header(head, "expect")) == "100-continue") {
        if (!sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
        c.continued = true;
        ++expects_;
      }
      const std::size_t total = end + 4 + body;
      if (c.in.size() < total) return true;
      const bool closeAfter = lower(header(head, "connection")) == "close";
      c.in.erase(0, total);
      c.continued = false;
      ++requests_;
      if (!sendAll(c.fd, response_) || closeAfter) return false;
    }
  }

  const std::string response_;
  int listener_ = -1;
  std::vector<Conn> conns_;
  long connections_ = 0;
  long requests_ = 0;
  long expects_ = 0;  // requests that waited for "100 Continue"
};

}  // namespace

int main(int argc, char** argv) {
  int status = 200;
  long seconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-status") == 0) status = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "-seconds") == 0) seconds = std::atol(argv[i + 1]);
  }
  seconds = std::clamp(seconds, 1L, 3600L);
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);

  Server server(status);
  const int port = server.Listen();
  if (port < 0) {
    std::perror("bench_server: listen");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server.Serve(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  std::printf("connections %ld requests %ld expects %ld\n", server.connections(), server.requests(),
              server.expects());
  return 0;
}
