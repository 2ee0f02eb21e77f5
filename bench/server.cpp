// The keep-alive backend of the posting, memory and fleet benchmarks: the
// tests' loopback server (tests/support/http_server.h) with a reply that
// answers every request at once with a fixed status and an empty body. It
// listens on 127.0.0.1 only and counts connections and requests.
//
//   bench_server [-status N] [-seconds N] [-tls CERT KEY] [-h2]
//                [-outage FROM LENGTH] [-timeline FILE] [-max-clients N] [-dump FILE]
//                [-close]
//
//   -tls         TLS (OpenSSL) on every connection, HTTP/1.1 inside
//   -h2          with -tls: offers HTTP/2 in ALPN, and speaks it when the
//                client picks it (libnghttp2); HTTP/1.1 otherwise
//   -outage      answers 503 from second FROM for LENGTH seconds after start;
//                SIGUSR1 also starts an outage and SIGUSR2 ends it
//   -timeline    one line a second: "second S requests R status2xx A
//                status5xx B open O accepted C answering N"
//   -max-clients connections held at once (default 64; more are closed)
//   -dump        writes the first request with a body to FILE: its method
//                and target, its header lines ("name: value", as received),
//                a blank line, the body
//   -close       every HTTP/1.1 answer says "Connection: close", so that each
//                request has a connection of its own (over TLS, a handshake
//                each, resumed from the session tickets the server offers,
//                as OpenSSL's TLS 1.3 server does by default)
//
// Prints "port N" when it listens; stops on SIGINT or SIGTERM, or by itself
// after -seconds (default 120), and then prints
// "connections N requests M expects E h2 H h2_resets R" (E: HTTP/1.1
// requests that asked for "100 Continue" before sending their body; H:
// connections that spoke HTTP/2; R: RST_STREAM frames received).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using agent::testing::HTTPReply;
using agent::testing::HTTPRequest;
using agent::testing::HTTPServer;
using agent::testing::HTTPServerOptions;

constexpr int kBacklog = 1024;  // a fleet connects all at once
// How often the stop conditions are looked at.
constexpr std::chrono::milliseconds kPollPeriod{200};
// The server outlives the run by this much, so that the run's own end (and
// its counts) comes first.
constexpr std::chrono::seconds kServerMargin{5};
// -max-clients and -seconds are held to these.
constexpr long kMostClients = 10000;
constexpr long kMostSeconds = 3600;

volatile std::sig_atomic_t gStop = 0;
void OnStop(int) { gStop = 1; }
// SIGUSR1 starts an outage (every answer 503), SIGUSR2 ends it.
volatile std::sig_atomic_t gOutage = 0;
void OnOutage(int sig) { gOutage = sig == SIGUSR1 ? 1 : 0; }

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
  const char* dump = nullptr;
  bool close = false;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const int left = argc - i - 1;
    if (a == "-h2") {
      o.h2 = true;
    } else if (a == "-close") {
      o.close = true;
    } else if (a == "-status" && left >= 1) {
      o.status = std::atoi(argv[++i]);
    } else if (a == "-seconds" && left >= 1) {
      o.seconds = std::atol(argv[++i]);
    } else if (a == "-timeline" && left >= 1) {
      o.timeline = argv[++i];
    } else if (a == "-dump" && left >= 1) {
      o.dump = argv[++i];
    } else if (a == "-max-clients" && left >= 1) {
      o.maxClients = static_cast<std::size_t>(std::clamp(std::atol(argv[++i]), 1L, kMostClients));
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
  o.seconds = std::clamp(o.seconds, 1L, kMostSeconds);
  return true;
}

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answers and what the timeline counts of them; the handler runs on
// the server's threads, several at once.
class Backend {
 public:
  explicit Backend(const Options& o) : opt_(o), start_(Clock::now()) {}

  // The status for a request arriving now.
  int Status() const {
    const long at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
    const bool scheduled =
        opt_.outageFrom >= 0 && at >= opt_.outageFrom && at < opt_.outageFrom + opt_.outageLength;
    return scheduled || gOutage != 0 ? 503 : opt_.status;
  }

  HTTPReply Answer(const HTTPRequest& req) {
    if (opt_.dump != nullptr && !req.body.empty() && !dumped_.exchange(true)) Dump(req);
    HTTPReply reply;
    reply.status = Status();
    // HTTP/2 has no such header: there a connection is kept as it is.
    if (opt_.close && !req.http2) reply.headers.emplace_back("Connection", "close");
    ++requests_;
    ++tickRequests_;
    if (reply.status >= 200 && reply.status <= 299) ++tick2xx_;
    if (reply.status >= 500) ++tick5xx_;
    return reply;
  }

  long Requests() const { return requests_.load(); }

  // The timeline's line for the second that just ended.
  void Tick(std::FILE* timeline, const HTTPServer& server) {
    const int accepted = server.Connections();
    std::fprintf(timeline,
                 "second %ld requests %ld status2xx %ld status5xx %ld open %d accepted %d "
                 "answering %d\n",
                 ++second_, tickRequests_.exchange(0), tick2xx_.exchange(0), tick5xx_.exchange(0),
                 server.Open(), accepted - accepted_, Status());
    std::fflush(timeline);
    accepted_ = accepted;
  }

 private:
  // So that a benchmark's peer can send what the agent sends, byte for
  // byte. Written aside and renamed, so that the file is whole once it is there.
  void Dump(const HTTPRequest& req) const {
    const std::string part = std::string(opt_.dump) + ".part";
    {
      std::ofstream out(part, std::ios::binary);
      out << req.method << ' ' << req.target << '\n';
      for (const auto& [name, value] : req.headers) out << name << ": " << value << '\n';
      out << '\n' << req.body;
    }
    std::rename(part.c_str(), opt_.dump);
  }

  const Options opt_;
  const Clock::time_point start_;
  std::atomic<bool> dumped_{false};
  std::atomic<long> requests_{0};
  std::atomic<long> tickRequests_{0};
  std::atomic<long> tick2xx_{0};
  std::atomic<long> tick5xx_{0};
  long second_ = 0;
  int accepted_ = 0;  // connections accepted up to the last tick
};

int Run(const Options& opt) {
  std::FILE* timeline = nullptr;
  HTTPServerOptions options{.lifetime = std::chrono::seconds(opt.seconds) + kServerMargin,
                            .http2 = opt.h2,
                            .maxClients = opt.maxClients,
                            .record = false,
                            .backlog = kBacklog};
  if (opt.cert != nullptr) {
    const auto cert = ReadFile(opt.cert);
    const auto key = ReadFile(opt.key);
    if (cert && key)
      options.tls = agent::testing::TestPKI{.caPEM = "", .certPEM = *cert, .keyPEM = *key};
  }
  if (opt.timeline != nullptr) timeline = std::fopen(opt.timeline, "w");
  if ((opt.cert != nullptr && !options.tls) || (opt.timeline != nullptr && timeline == nullptr)) {
    std::fputs("bench_server: TLS or timeline set-up failed\n", stderr);
    if (timeline != nullptr) std::fclose(timeline);
    return 1;
  }
  Backend backend(opt);
  std::optional<HTTPServer> server;
  try {
    server.emplace([&backend](const HTTPRequest& req) { return backend.Answer(req); },
                   std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    if (timeline != nullptr) std::fclose(timeline);
    return 1;
  }
  std::printf("port %d\n", server->Port());
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(opt.seconds);
  auto nextTick = start + std::chrono::seconds(1);
  while (gStop == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPollPeriod);
    for (; Clock::now() >= nextTick; nextTick += std::chrono::seconds(1)) {
      if (timeline != nullptr) backend.Tick(timeline, *server);
    }
  }
  const long connections = server->Connections();
  const long expects = server->Expects();
  const long h2 = server->HTTP2Connections();
  const long resets = server->StreamResets();
  server.reset();
  std::printf("connections %ld requests %ld expects %ld h2 %ld h2_resets %ld\n", connections,
              backend.Requests(), expects, h2, resets);
  if (timeline != nullptr) std::fclose(timeline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, opt)) {
    std::fputs(
        "usage: bench_server [-status N] [-seconds N] [-tls CERT KEY] [-h2] "
        "[-outage FROM LENGTH] [-timeline FILE] [-max-clients N] [-dump FILE] [-close]\n",
        stderr);
    return 2;
  }
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  std::signal(SIGUSR1, OnOutage);
  std::signal(SIGUSR2, OnOutage);
  return Run(opt);
}
