#pragma once
// The bounded first-in-first-out buffer of pending events. When full, a
// push discards the oldest event to make room and counts the discard.
// A batch that could not be delivered is put back at the newest end, behind
// the events that stayed, as if each of its events were pushed again in
// order: so the next batch starts with the oldest events that stayed, and
// when the ring cannot hold them all, the oldest are discarded and counted,
// those that stayed first and then the batch's own.
// It counts what it takes in: every event pushed, once (a batch put back is
// not pushed again), is still held, has been discarded, or is out, popped
// and not put back: pushed = out + dropped + held, after every operation.
// Every event it takes in, pushed or put back, is given the next place of
// its order, from 0: the events held stand at consecutive places, oldest
// first, and a place is never given twice, so a consumer that kept
// something for a batch it put back knows that batch when it pops it again.
// Thread safety: safe from several threads; every operation takes `mu`.

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/agent/pipeline/event.h"
#include "internal/platform/base/mutex.h"
#include "internal/platform/base/thread_annotations.h"

namespace agent::pipeline {

class Ring {
 public:
  // The most events reserved up front, whatever the capacity: a huge
  // configured bound must not turn into a huge allocation at start-up.
  static constexpr int64_t kMaxReserve = 4096;

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Stores a copy of `e` as the newest event; true when the oldest was discarded.
  bool Push(const Event& e);
  // Removes and returns up to `n` of the oldest events, oldest first; the
  // events are moved out, not copied.
  std::vector<Event> PopBatch(int64_t n);
  // The same into `out`, whose events are dropped first and whose storage
  // is reused: a steady consumer allocates nothing to take a batch. Returns
  // the place of the first event taken (the rule above), or of the next
  // event to come when none was.
  int64_t PopBatch(int64_t n, std::vector<Event>& out);
  // What PutBack did: the place its first event was given (that event may
  // have been discarded at once), and how many events were discarded to
  // make room.
  struct PutBackResult {
    int64_t at = 0;
    int64_t discarded = 0;
  };
  // Puts `batch` back at the newest end, its order kept, under one lock
  // (the rule above); its events are moved in, and `batch` is left with
  // moved-from events or none.
  PutBackResult PutBack(std::vector<Event>&& batch);
  int64_t Len() const;
  int64_t Dropped() const;

  // The ring's counts, read together under one lock so that they agree.
  struct Counts {
    int64_t pushed = 0;   // events pushed since the ring was made
    int64_t dropped = 0;  // Dropped()
    int64_t held = 0;     // Len()
  };
  Counts Count() const;

 private:
  friend std::shared_ptr<Ring> NewRing(int64_t max);
  explicit Ring(int64_t max);
  // Asserts the shape described below and the counts' rule above (in
  // builds with assertions on).
  void CheckShape() const REQUIRES(mu);
  // Push with `mu` held: a copy of `e`, or `e` itself moved in.
  template <typename E>
  bool PushLocked(E&& e) REQUIRES(mu);

  mutable platform::Mutex mu;
  // A circular buffer: `head_` is the oldest of `count_` events. It grows
  // towards `max` slots only as events arrive.
  std::vector<Event> buf GUARDED_BY(mu);
  std::size_t head_ GUARDED_BY(mu) = 0;
  std::size_t count_ GUARDED_BY(mu) = 0;
  // Set once, by the constructor.
  int64_t max;
  int64_t drop GUARDED_BY(mu) = 0;
  int64_t pushed_ GUARDED_BY(mu) = 0;
  int64_t out_ GUARDED_BY(mu) = 0;
  // The place the next event taken in is given; the oldest held stands at
  // next_ - count_.
  int64_t next_ GUARDED_BY(mu) = 0;
};

// A new, empty ring holding at most `max` events (1 when `max` is below 1).
std::shared_ptr<Ring> NewRing(int64_t max);

}  // namespace agent::pipeline
