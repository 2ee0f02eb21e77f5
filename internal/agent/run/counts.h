#pragma once
// What became of the events the agent made. Each event made is, at every
// moment, in exactly one of four states, so that
//
//     made = delivered + dropped + lost + pending
//
// Delivered is the agent's view: the event went out in a post that the
// backend answered with a status from 200 to 299, or was printed locally.
// A post whose answer never came (its time limit, a stop signal, a closed
// connection) failed, and its events are pending again even when the
// backend stored them; when a later post delivers them, they count as
// delivered once. The copy the backend then holds twice shows in no count:
// the agent cannot know of it. Lost are the events still pending when the
// process ends: after the last flush of a stop, or after the flush of a
// one-shot run.

#include <cstdint>

namespace agent::run {

struct EventCounts {
  int64_t made = 0;       // pushed into the ring, each once: a batch put back is not made again
  int64_t delivered = 0;  // in a post that succeeded, or printed
  int64_t dropped = 0;    // discarded by the full ring to make room
  int64_t lost = 0;       // pending when the process ended; 0 before
  int64_t pending = 0;    // in the ring, or in the batch of the flush under way
  bool ended = false;     // the last flush is done: `lost` is final
};

// Whether `c` keeps the rule above.
constexpr bool AddsUp(const EventCounts& c) {
  return c.made == c.delivered + c.dropped + c.lost + c.pending;
}

}  // namespace agent::run
