#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/pipeline/ring.h"

namespace agent::pipeline {
namespace {

Event Named(std::string id) {
  Event e;
  e.ID = std::move(id);
  e.Type = "test";
  return e;
}

std::vector<std::string> IDs(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.ID);
  return ids;
}

// Pops everything, leaving the ring empty, to look at its order.
std::vector<std::string> Drain(Ring& r) { return IDs(r.PopBatch(1 << 30)); }

void PushAll(Ring& r, std::initializer_list<const char*> ids) {
  for (const char* id : ids) r.Push(Named(id));
}

TEST(Ring, CapacityBelowOneHoldsOneEvent) {
  for (int64_t max : {0, -3}) {
    SCOPED_TRACE(max);
    auto r = NewRing(max);
    EXPECT_FALSE(r->Push(Named("a")));
    EXPECT_TRUE(r->Push(Named("b")));
    EXPECT_EQ(r->Len(), 1);
    EXPECT_EQ(r->Dropped(), 1);
    EXPECT_EQ(Drain(*r), std::vector<std::string>{"b"});
  }
}

TEST(Ring, FullRingDropsOldestOnePerPush) {
  auto r = NewRing(3);
  PushAll(*r, {"A", "B", "C"});
  EXPECT_EQ(r->Dropped(), 0);
  EXPECT_TRUE(r->Push(Named("D")));
  EXPECT_EQ(r->Dropped(), 1);
  for (int i = 0; i < 100; ++i) r->Push(Named("x" + std::to_string(i)));
  EXPECT_EQ(r->Len(), 3);
  EXPECT_EQ(r->Dropped(), 101);
  EXPECT_EQ(Drain(*r), (std::vector<std::string>{"x97", "x98", "x99"}));
}

TEST(Ring, PopBatchTakesOldestAndKeepsTheRestInOrder) {
  auto r = NewRing(10);
  PushAll(*r, {"A", "B", "C", "D", "E"});
  EXPECT_EQ(IDs(r->PopBatch(2)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r->Len(), 3);
  EXPECT_EQ(IDs(r->PopBatch(50)), (std::vector<std::string>{"C", "D", "E"}));
  EXPECT_TRUE(r->PopBatch(50).empty());
}

TEST(Ring, PopBatchOfNothingChangesNothing) {
  auto r = NewRing(4);
  PushAll(*r, {"A", "B"});
  EXPECT_TRUE(r->PopBatch(0).empty());
  EXPECT_TRUE(r->PopBatch(-1).empty());
  EXPECT_EQ(Drain(*r), (std::vector<std::string>{"A", "B"}));
}

// A batch taken out and put back, with pushes in between: what the ring
// holds after, and how many events made room.
TEST(Ring, PutBackStandsBehindThoseThatStayed) {
  struct Case {
    std::string why;
    int64_t max;
    std::vector<std::string> before;  // pushed first
    int64_t pop;                      // then popped: the batch
    std::vector<std::string> after;   // pushed while the batch is out
    std::vector<std::string> extra;   // added to the batch before it goes back
    std::vector<std::string> want;
    int64_t discarded;
  };
  const Case cases[] = {
      {"behind those that stayed",
       5,
       {"A", "B", "C", "D", "E"},
       2,
       {},
       {},
       {"C", "D", "E", "A", "B"},
       0},
      {"and behind those pushed while it was out",
       6,
       {"A", "B", "C"},
       2,
       {"D"},
       {},
       {"C", "D", "A", "B"},
       0},
      {"room is made from the oldest that stayed",
       4,
       {"A", "B", "C", "D"},
       2,
       {"E", "F"},
       {},
       {"E", "F", "A", "B"},
       2},
      {"across the end of the circle",
       4,
       {"A", "B", "C", "D"},
       3,
       {"E", "F"},
       {},
       {"F", "A", "B", "C"},
       2},
      {"a batch the ring cannot hold keeps its newest",
       2,
       {},
       0,
       {},
       {"X", "Y", "Z"},
       {"Y", "Z"},
       1},
      {"a full ring loses all that stayed",
       3,
       {"A", "B", "C"},
       3,
       {"D", "E", "F"},
       {},
       {"A", "B", "C"},
       3},
      {"an empty batch changes nothing", 3, {"A", "B"}, 0, {}, {}, {"A", "B"}, 0},
      {"the whole ring out and back in", 3, {"A", "B", "C"}, 3, {}, {}, {"A", "B", "C"}, 0},
      {"the whole ring out, a bigger batch back", 3, {"A"}, 1, {}, {"B", "C"}, {"A", "B", "C"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = NewRing(c.max);
    for (const auto& id : c.before) r->Push(Named(id));
    std::vector<Event> batch = r->PopBatch(c.pop);
    for (const auto& id : c.after) r->Push(Named(id));
    for (const auto& id : c.extra) batch.push_back(Named(id));
    const int64_t droppedBefore = r->Dropped();
    EXPECT_EQ(r->PutBack(std::move(batch)).discarded, c.discarded);
    EXPECT_EQ(r->Dropped() - droppedBefore, c.discarded);
    EXPECT_EQ(Drain(*r), c.want);
  }
}

// Putting back and popping move the events: the text of an event is the
// same buffer all the way, never a copy.
TEST(Ring, PutBackAndPopBatchMoveTheEvents) {
  auto r = NewRing(4);
  std::vector<Event> batch;
  batch.push_back(Named(std::string(200, 'x')));  // far beyond any in-place string
  const char* text = batch[0].ID.data();
  r->PutBack(std::move(batch));
  const std::vector<Event> out = r->PopBatch(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ID.data(), text);
}

// The circular storage wraps and grows; order, bound and places must
// survive every mix of pushes, pops and batches put back, checked against a
// plain model.
TEST(Ring, MatchesAModelUnderMixedTraffic) {
  constexpr int64_t kMax = 7;
  auto r = NewRing(kMax);
  std::vector<std::string> model;
  std::vector<int64_t> places;  // beside model: where each event stands
  int64_t next = 0;
  int64_t drops = 0;
  // The model's push: drop-oldest, counted, the next place given.
  auto modelPush = [&](const std::string& id) {
    const bool dropped = static_cast<int64_t>(model.size()) == kMax;
    if (dropped) {
      model.erase(model.begin());
      places.erase(places.begin());
      ++drops;
    }
    model.push_back(id);
    places.push_back(next++);
    return dropped;
  };
  int64_t pushes = 0;  // a batch put back is not pushed again
  unsigned seed = 12345;
  for (int step = 0; step < 3000; ++step) {
    seed = seed * 1103515245 + 12345;
    if ((seed >> 16) % 3 != 0) {
      std::string id = std::to_string(step);
      ++pushes;
      ASSERT_EQ(r->Push(Named(id)), modelPush(id));
    } else {
      auto n = static_cast<int64_t>((seed >> 8) % 5);
      auto k = std::min<std::size_t>(static_cast<std::size_t>(n), model.size());
      std::vector<std::string> want(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
      const int64_t wantFirst = places.empty() ? next : places.front();
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
      places.erase(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(k));
      std::vector<Event> batch;
      ASSERT_EQ(r->PopBatch(n, batch), wantFirst);
      ASSERT_EQ(IDs(batch), want);
      if ((seed >> 4) % 2 == 0) {  // a failed delivery: the batch goes back
        const int64_t wantAt = next;
        int64_t discarded = 0;
        for (const auto& id : want) discarded += modelPush(id) ? 1 : 0;
        const Ring::PutBackResult back = r->PutBack(std::move(batch));
        ASSERT_EQ(back.at, wantAt);
        ASSERT_EQ(back.discarded, discarded);
      }
    }
    ASSERT_EQ(r->Len(), static_cast<int64_t>(model.size()));
    const Ring::Counts counts = r->Count();
    ASSERT_EQ(counts.pushed, pushes);
    ASSERT_EQ(counts.dropped, drops);
    ASSERT_EQ(counts.held, static_cast<int64_t>(model.size()));
  }
  EXPECT_EQ(r->Dropped(), drops);
}

TEST(Ring, HugeBoundDoesNotReserveItUpFront) {
  auto r = NewRing(INT64_MAX);
  PushAll(*r, {"A", "B"});
  EXPECT_EQ(Drain(*r), (std::vector<std::string>{"A", "B"}));
}

TEST(Ring, ConcurrentPushersAndPoppersLoseNothingUncounted) {
  auto r = NewRing(64);
  constexpr int kPerThread = 5000;
  std::atomic<int64_t> popped{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) r->Push(Named("e"));
    });
  }
  std::thread popper([&] {
    while (!done.load()) popped += static_cast<int64_t>(r->PopBatch(10).size());
  });
  for (auto& t : pushers) t.join();
  done = true;
  popper.join();
  popped += static_cast<int64_t>(r->PopBatch(1 << 20).size());
  EXPECT_EQ(popped.load() + r->Dropped(), 3 * kPerThread);
}

// Several pushers and poppers at once, with readers of the counters: every
// event comes out at most once, the discards account for the rest, and the
// events of one pusher leave in the order it pushed them.
TEST(Ring, ConcurrentTrafficKeepsEachPushersOrder) {
  constexpr int kPushers = 3;
  constexpr int kPoppers = 2;
  constexpr int kPerPusher = 4000;
  auto r = NewRing(50);
  std::atomic<int> pushing{kPushers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i)
        r->Push(Named(std::to_string(p) + ":" + std::to_string(i)));
      --pushing;
    });
  }
  std::vector<std::vector<std::string>> seen(kPoppers);
  for (int q = 0; q < kPoppers; ++q) {
    threads.emplace_back([&, q] {
      while (pushing.load() > 0 || r->Len() > 0) {
        for (auto& e : r->PopBatch(7)) seen[q].push_back(std::move(e.ID));
      }
    });
  }
  threads.emplace_back([&] {
    int64_t lastDropped = 0;
    while (pushing.load() > 0) {
      const int64_t dropped = r->Dropped();
      EXPECT_GE(dropped, lastDropped);
      EXPECT_LE(r->Len(), 50);
      lastDropped = dropped;
      // Read together: never more held or discarded than pushed.
      const Ring::Counts counts = r->Count();
      EXPECT_LE(counts.held + counts.dropped, counts.pushed);
    }
  });
  for (auto& t : threads) t.join();

  std::set<std::string> unique;
  int64_t total = 0;
  for (const auto& ids : seen) {
    std::vector<int> last(kPushers, -1);
    for (const auto& id : ids) {
      const int p = id[0] - '0';
      const int i = std::stoi(id.substr(2));
      EXPECT_GT(i, last[static_cast<std::size_t>(p)]) << id;
      last[static_cast<std::size_t>(p)] = i;
      unique.insert(id);
    }
    total += static_cast<int64_t>(ids.size());
  }
  EXPECT_EQ(static_cast<int64_t>(unique.size()), total);
  EXPECT_EQ(total + r->Dropped(), int64_t{kPushers} * kPerPusher);
  EXPECT_EQ(r->Len(), 0);
  EXPECT_EQ(r->Count().pushed, int64_t{kPushers} * kPerPusher);
}

}  // namespace
}  // namespace agent::pipeline
