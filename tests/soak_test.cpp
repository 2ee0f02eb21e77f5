// Soak: far more events than the inventory ever makes, pushed through the
// agent's own ring and flush and posted by the real client to a local
// backend that turns down about half of the posts. A model of the ring says
// what every post must carry; at the end each event was taken exactly once
// unless the ring discarded it, and resident memory stayed flat.
//
// AGENT_SOAK_SECONDS sets the length (default 12; minutes for the long form).
#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "internal/agent/config/config.h"
#include "internal/agent/run/flush.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::run {
namespace {

using namespace std::chrono;
using Seqs = std::vector<int64_t>;

constexpr int64_t kRingMax = 64;
constexpr int64_t kBatchMax = 20;
constexpr int kMaxPushesPerRound = 30;

enum class Verdict { Accept, Refuse, Hangup };

// The backend's answers: 200, 503, or (one post in twenty) a closed
// connection without an answer, at random, kept in the order given.
// Thread safety: safe from several threads (the server's, the test's);
// every call takes `mu_`.
class Verdicts {
 public:
  testing::HTTPReply Answer() {
    std::lock_guard lock(mu_);
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
    const Verdict v = roll < 50 ? Verdict::Accept : roll < 95 ? Verdict::Refuse : Verdict::Hangup;
    given_.push_back(v);
    testing::HTTPReply reply;
    if (v == Verdict::Refuse) reply.status = 503;
    if (v == Verdict::Hangup) reply.mode = testing::HTTPReply::Mode::Close;
    return reply;
  }

  // The verdicts given since the last call.
  std::vector<Verdict> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(given_, {});
  }

 private:
  std::mutex mu_;
  std::minstd_rand rng_{7919};
  std::vector<Verdict> given_;
};

// The sequence numbers of the events of one posted batch.
Seqs SeqsOf(const std::string& body) {
  Seqs seqs;
  for (const auto& event : testing::PostedEvents(body)) {
    const platform::json::Value* raw = testing::Member(event, "raw");
    const platform::json::Value* seq = raw != nullptr ? testing::Member(*raw, "seq") : nullptr;
    seqs.push_back(seq != nullptr ? seq->AsInt() : -1);
  }
  return seqs;
}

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

// A cross build runs its tests under an emulator (qemu-user); the build
// says so. The emulator's own memory (the code it has translated so far,
// its allocator) is part of the process's resident size and grows with the
// run, so there the resident size says nothing about the agent's. Only the
// builds without a sanitizer check that size at all.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
bool UnderEmulation() {
  const char* e = std::getenv("AGENT_TEST_EMULATED");
  return e != nullptr && std::string(e) == "1";
}
#endif

seconds SoakLength() {
  const char* s = std::getenv("AGENT_SOAK_SECONDS");
  return seconds(s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 12);
}

class Soak : public ::testing::Test {
 protected:
  Soak()
      : backend_([this](const testing::HTTPRequest&) { return verdicts_.Answer(); },
                 SoakLength() + seconds(60)),
        devnull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        log_(devnull_),
        ring_(pipeline::NewRing(kRingMax)) {
    config::Config cfg = config::Default();
    cfg.API.BaseURL = backend_.URL();
    cfg.Pipeline.RingMaxEvents = kRingMax;
    cfg.Pipeline.BatchMaxEvents = kBatchMax;
    Backend wiring{"soak-agent", emit::NewClient(cfg.API.BaseURL, "", "t", seconds(5))};
    flusher_ =
        std::make_unique<Flusher>(log_, ring_, cfg.Pipeline.BatchMaxEvents, std::move(wiring));
  }
  ~Soak() override { ::close(devnull_); }

  // One flush, checked against the model: the post carries exactly the
  // batch the model says, oldest first, and the verdict settles it.
  void FlushAndCheck() {
    const Seqs expected = model_.NextBatch();
    flusher_->Flush(platform::Context::Background());
    const auto posts = backend_.TakeRequests();
    const auto verdicts = verdicts_.Take();
    if (expected.empty()) {
      ASSERT_TRUE(posts.empty());
      return;
    }
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(verdicts.size(), 1u);
    ASSERT_EQ(SeqsOf(posts[0].body), expected);
    const bool accepted = verdicts[0] == Verdict::Accept;
    model_.Settle(expected, accepted);
    if (accepted) accepted_ += static_cast<int64_t>(expected.size());
    ASSERT_EQ(ring_->Len(), static_cast<int64_t>(model_.held.size()));
  }

  Verdicts verdicts_;
  testing::HTTPServer backend_;
  int devnull_;
  platform::Logger log_;
  std::shared_ptr<pipeline::Ring> ring_;
  std::unique_ptr<Flusher> flusher_;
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
  // And the flush's own counts tell the same story.
  const EventCounts counts = flusher_->Counts();
  EXPECT_EQ(counts.made, next);
  EXPECT_EQ(counts.delivered, accepted_);
  EXPECT_EQ(counts.dropped, model_.discarded);
  EXPECT_EQ(counts.pending, 0);
  EXPECT_GT(next, 10 * kRingMax) << "too few events to say anything";
  EXPECT_GT(ring_->Dropped(), 0) << "the ring never filled";
  RecordProperty("events", std::to_string(next));
  RecordProperty("dropped", std::to_string(ring_->Dropped()));
  RecordProperty("rss_warm", std::to_string(rssWarm));
  RecordProperty("rss_end", std::to_string(rssEnd));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (UnderEmulation()) {
    GTEST_SKIP() << "memory bound not checked under an emulator: its own translated code is part "
                    "of the resident size (every event was checked)";
  }
  // Allocator noise is well below this; a leak per flush or per event is not.
  EXPECT_LT(rssEnd - rssWarm, int64_t{2} << 20) << "from " << rssWarm << " to " << rssEnd;
#else
  (void)rssEnd;  // the sanitizers' quarantine grows on purpose
#endif
}

}  // namespace
}  // namespace agent::run
