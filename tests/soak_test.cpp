// Soak: far more events than the inventory ever makes, pushed through the
// agent's own ring and flush and posted by the real client to a local
// backend that turns down about half of the posts. A model of the ring says
// what every post must carry; at the end each event was taken exactly once
// unless the ring discarded it, and resident memory stayed flat.
//
// AGENT_SOAK_SECONDS sets the length (default 12; minutes for the long form).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/agent.h"
#include "internal/platform/json_read.h"
#include "tests/support/loopback.h"

namespace agent::app {
namespace {

using namespace std::chrono;
using Seqs = std::vector<int64_t>;

constexpr int64_t kRingMax = 64;
constexpr int64_t kBatchMax = 20;
constexpr int kMaxPushesPerRound = 30;

enum class Verdict { Accept, Refuse, Hangup };

// A keep-alive HTTP/1.1 backend on 127.0.0.1 that answers each post at
// random: 200, 503, or a closed connection without an answer. It records
// the event sequence numbers of every post with its verdict.
class FlakyBackend {
 public:
  struct Post {
    Seqs seqs;
    Verdict verdict;
  };

  explicit FlakyBackend(seconds lifetime) : end_(steady_clock::now() + lifetime) {
    const agent::testing::LoopbackListener listener =
        agent::testing::ListenLoopback(16, /*nonblocking=*/false);
    if (listener.fd < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    listenFd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FlakyBackend() {
    stop_ = true;
    acceptor_.join();
    for (auto& w : workers_) w.thread.join();
    ::close(listenFd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Posts recorded since the last call.
  std::vector<Post> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(posts_, {});
  }

 private:
  bool stopping() const { return stop_ || steady_clock::now() > end_; }

  // Waits for `fd` to be readable, a tenth of a second at a time.
  bool readable(int fd) const {
    while (!stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  // Finished workers are joined as new ones start, so that thousands of
  // hang-ups do not pile up thread stacks (which would read as a leak).
  void acceptLoop() {
    while (readable(listenFd_)) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, done] {
                            serve(fd);
                            *done = true;
                          }),
                          done});
    }
  }

  // One request's body, or false when the connection ended first.
  bool readRequest(int fd, std::string& buf, std::string& body) {
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buf)) return false;
    }
    std::size_t length = 0;
    const auto at = buf.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(buf.substr(at + 16));
    while (buf.size() < headEnd + 4 + length) {
      if (!fill(fd, buf)) return false;
    }
    body = buf.substr(headEnd + 4, length);
    buf.erase(0, headEnd + 4 + length);
    return true;
  }

  bool fill(int fd, std::string& buf) {
    if (!readable(fd)) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::minstd_rand rng(static_cast<unsigned>(fd) * 7919u);
    std::string buf, body;
    while (readRequest(fd, buf, body)) {
      const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
      const Verdict v = roll < 50 ? Verdict::Accept : roll < 95 ? Verdict::Refuse : Verdict::Hangup;
      record(body, v);
      if (v == Verdict::Hangup) break;
      const std::string reply = v == Verdict::Accept
                                    ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    ::close(fd);
  }

  void record(const std::string& body, Verdict v) {
    Post post{{}, v};
    auto doc = platform::json::Parse(body);
    if (doc) {
      for (const auto& member : doc->AsObject()) {
        if (member.key != "events") continue;
        for (const auto& event : member.value.AsArray()) {
          for (const auto& field : event.AsObject()) {
            if (field.key != "raw") continue;
            post.seqs.push_back(field.value.AsObject().at(0).value.AsInt());
          }
        }
      }
    }
    std::lock_guard lock(mu_);
    posts_.push_back(std::move(post));
  }

  const steady_clock::time_point end_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Post> posts_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

// What the ring must hold: the same bound, the same drop-oldest rule.
struct RingModel {
  std::deque<int64_t> held;
  int64_t discarded = 0;

  void Push(int64_t seq) {
    if (static_cast<int64_t>(held.size()) == kRingMax) {
      ++discarded;
      held.pop_front();
    }
    held.push_back(seq);
  }
  Seqs NextBatch() const {
    const auto n = std::min<std::size_t>(held.size(), kBatchMax);
    return Seqs(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Settle(const Seqs& batch, bool accepted) {
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(batch.size()));
    if (!accepted) held.insert(held.end(), batch.begin(), batch.end());
  }
};

pipeline::Event Numbered(int64_t seq) {
  pipeline::Event e;
  e.Type = "soak";
  e.Severity = "informational";
  e.Source = "soak";
  e.Time = platform::NowUTC();
  e.Host.Hostname = "soak-host";
  e.Raw = pipeline::Raw{{"seq", platform::json::Value(seq)}};
  return e;
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

seconds SoakLength() {
  const char* s = std::getenv("AGENT_SOAK_SECONDS");
  return seconds(s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 12);
}

class Soak : public ::testing::Test {
 protected:
  Soak()
      : backend_(SoakLength() + seconds(60)),
        devnull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        log_(devnull_),
        ring_(pipeline::NewRing(kRingMax)) {
    config::Config cfg = config::Default();
    cfg.API.BaseURL = backend_.URL();
    cfg.Pipeline.RingMaxEvents = kRingMax;
    cfg.Pipeline.BatchMaxEvents = kBatchMax;
    Backend wiring{"soak-agent", emit::NewClient(cfg.API.BaseURL, "", "t", seconds(5))};
    agent_ = std::make_unique<Agent>(log_, cfg, ring_, std::move(wiring));
  }
  ~Soak() override { ::close(devnull_); }

  // One flush, checked against the model: the post carries exactly the
  // batch the model says, oldest first, and the verdict settles it.
  void FlushAndCheck() {
    const Seqs expected = model_.NextBatch();
    agent_->Flush(platform::Context::Background());
    auto posts = backend_.Take();
    if (expected.empty()) {
      ASSERT_TRUE(posts.empty());
      return;
    }
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].seqs, expected);
    const bool accepted = posts[0].verdict == Verdict::Accept;
    model_.Settle(expected, accepted);
    if (accepted) accepted_ += static_cast<int64_t>(expected.size());
    ASSERT_EQ(ring_->Len(), static_cast<int64_t>(model_.held.size()));
  }

  FlakyBackend backend_;
  int devnull_;
  platform::Logger log_;
  std::shared_ptr<pipeline::Ring> ring_;
  std::unique_ptr<Agent> agent_;
  RingModel model_;
  // Counts, not sets, so that the bookkeeping does not grow with the run.
  int64_t accepted_ = 0;
};

TEST_F(Soak, EveryEventIsTakenOnceOrCountedAsDiscarded) {
  const auto length = SoakLength();
  const auto start = steady_clock::now();
  // Memory is measured from the end of the first minute (or fifth of a
  // short run), once every pool and buffer has its working size.
  const auto warm = start + std::min<steady_clock::duration>(length / 5, minutes(1));
  std::minstd_rand rng(12345);
  int64_t next = 0;
  int64_t rssWarm = 0;
  while (steady_clock::now() - start < length) {
    const int n = std::uniform_int_distribution<int>(0, kMaxPushesPerRound)(rng);
    for (int i = 0; i < n; ++i, ++next) {
      ring_->Push(Numbered(next));
      model_.Push(next);
    }
    ASSERT_NO_FATAL_FAILURE(FlushAndCheck());
    if (rssWarm == 0 && steady_clock::now() > warm) rssWarm = ResidentBytes();
  }
  // No more events: flush until the ring is empty.
  for (int i = 0; i < 10000 && ring_->Len() > 0; ++i) ASSERT_NO_FATAL_FAILURE(FlushAndCheck());
  const int64_t rssEnd = ResidentBytes();

  // Every post carried what the model said, and the model lets an event go
  // only when it is taken or discarded: so each was taken exactly once, or
  // discarded, and nothing else happened to any of them.
  ASSERT_EQ(ring_->Len(), 0);
  ASSERT_TRUE(model_.held.empty());
  EXPECT_EQ(model_.discarded, ring_->Dropped());
  EXPECT_EQ(accepted_ + model_.discarded, next);
  EXPECT_GT(next, 10 * kRingMax) << "too few events to say anything";
  EXPECT_GT(ring_->Dropped(), 0) << "the ring never filled";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Allocator noise is well below this; a leak per flush or per event is not.
  EXPECT_LT(rssEnd - rssWarm, int64_t{2} << 20) << "from " << rssWarm << " to " << rssEnd;
#else
  (void)rssEnd;  // the sanitizers' quarantine grows on purpose
#endif
  RecordProperty("events", std::to_string(next));
  RecordProperty("dropped", std::to_string(ring_->Dropped()));
  RecordProperty("rss_warm", std::to_string(rssWarm));
  RecordProperty("rss_end", std::to_string(rssEnd));
}

}  // namespace
}  // namespace agent::app
