#pragma once
// How the run loop keeps the service manager's watchdog fed.
//
// The loop pings at every wake-up, before it serves the source that woke
// it, so two pings are at most one wait plus one step apart. A wait lasts at
// most one period of the flush ticker, or of a ticker of the watchdog's own
// when that period is shorter; the longest step is a flush whose post runs
// to its time limit. A manager expects a ping every half period, so
//
//     wake-up interval + post limit + kWatchdogMargin <= period / 2.
//
// When the flush period fits, the flush ticker's wake-ups carry the pings
// and nothing else wakes the loop. When only a shorter interval fits, and
// it is at least kShortestWatchdogTick, a ticker of that interval does.
// Otherwise the configured limits need more time than the manager gives,
// and the agent raises its own watchdog to
//
//     2 * (post limit + kWatchdogMargin + min(flush period, post limit + kWatchdogMargin))
//
// which lets a post that is only slow end in time, while a loop that hangs
// (an open that never returns, a read of a FIFO) still misses its pings and
// is restarted.

#include <chrono>

namespace agent::run {

// Time for what a flush does besides its post (rendering a batch, writing
// the log record, a snapshot in the next step) and for a wake-up delayed on
// a loaded host: generous, as a ping that comes too late restarts the agent.
inline constexpr std::chrono::seconds kWatchdogMargin{5};
// A ticker of its own is never shorter than this: a watchdog so tight that
// it needs more frequent wake-ups is raised instead.
inline constexpr std::chrono::seconds kShortestWatchdogTick{1};

struct WatchdogPlan {
  // The watchdog period the agent runs under; zero when it is off.
  std::chrono::microseconds period{0};
  // Whether `period` is longer than the manager's, which must be told.
  bool raised = false;
  // The period of the loop's own ticker; zero when the flush ticker's
  // wake-ups suffice (or the watchdog is off).
  std::chrono::microseconds tick{0};
};

// The plan for a watchdog of `given` (zero: off), a post that may take
// `postLimit` (zero without an events client) and a flush every
// `flushPeriod`.
WatchdogPlan PlanWatchdog(std::chrono::microseconds given, std::chrono::nanoseconds postLimit,
                          std::chrono::nanoseconds flushPeriod);

}  // namespace agent::run
