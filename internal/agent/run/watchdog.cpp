/*
 * Fits a wait plus the longest step into half the watchdog period, by the flush ticker alone, an
 * extra ticker or a longer period, tried in that order.
 */
#include "internal/agent/run/watchdog.h"

#include <algorithm>

#include "internal/platform/os/file.h"

namespace agent::run {

// A step's writes past a stalled standard output: a flush's line and one
// log record.
static_assert(2 * platform::kWriteWaitLimit < kWatchdogMargin);

using std::chrono::ceil;
using std::chrono::microseconds;

WatchdogPlan PlanWatchdog(microseconds given, std::chrono::nanoseconds postLimit,
                          std::chrono::nanoseconds flushPeriod) {
  WatchdogPlan plan;
  if (given <= microseconds::zero()) return plan;
  const microseconds step = ceil<microseconds>(postLimit) + kWatchdogMargin;
  const microseconds flush = ceil<microseconds>(flushPeriod);
  const microseconds slack = given / 2 - step;
  plan.period = given;
  if (slack >= flush) return plan;
  if (slack >= kShortestWatchdogTick) {
    plan.tick = slack;
    return plan;
  }
  // With 60 s given, a 30 s post limit and a 60 s flush, step is 35 s and slack -5 s: the period
  // becomes 140 s, the tick 35 s.
  const microseconds interval = std::min(flush, step);
  plan.period = 2 * (step + interval);
  plan.raised = true;
  if (interval < flush) plan.tick = interval;
  return plan;
}

}  // namespace agent::run
