#pragma once
// Run mode: the loop that waits on the stop signal, the registered event
// sources, the flush ticker and the watchdog's, and serves one ready source
// per wake-up; then the orderly stop.
// Thread safety: not safe from several threads, and needs not be: all of
// it runs on the one thread of control.

#include <poll.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/agent/config/config.h"
#include "internal/agent/run/flush.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/os/notify.h"
#include "internal/platform/os/signals.h"
#include "internal/platform/os/ticker.h"

namespace agent::run {

// What the run loop takes from the system: the makers of its handles and
// its wait. Passed in, as a storage engine takes its environment, so that a
// test can see what is made, refuse it, or end the loop on cue.
struct RunEnv {
  using SignalsResult = std::expected<std::unique_ptr<platform::SignalContext>, platform::Error>;
  using TickerResult = std::expected<std::unique_ptr<platform::Ticker>, platform::Error>;

  std::function<SignalsResult()> newSignals = platform::SignalContext::New;
  std::function<TickerResult(std::chrono::nanoseconds)> newTicker = platform::Ticker::New;
  std::function<int(pollfd*, nfds_t, int)> poll = ::poll;
  // The service manager: where readiness, status and watchdog pings go
  // (none without one), and the watchdog period it asked for (zero: off).
  const platform::Notifier* notifier = nullptr;
  std::chrono::microseconds watchdog{0};
};

// An event source that the loop serves at a fixed period, as the entry
// point registers it (the inventory snapshot is one). Its ticker is made
// when run mode starts, after the signal context and before the flush
// ticker, in the order of registration.
struct EventSource {
  // Run mode is refused with "<name> ticker: <cause>" when the OS refuses
  // the ticker.
  std::string name;
  std::chrono::nanoseconds period;
  // At each tick, on the loop's thread, after the tick is taken: makes the
  // source's events and pushes them into the ring.
  std::function<void()> tick;
};

// Run mode with `cfg`, until SIGINT or SIGTERM; then the orderly stop: one
// last flush with an uncancelled context, the events still pending
// abandoned as lost (Flusher::Abandon), "agent shutting down", every ticker
// stopped in the reverse order of its making, the signals given back.
// A `pipeline.batch_flush_sec` of 0 or less is logged and replaced by the
// default of config::Default. With a notifier in `env`, it tells the
// manager READY=1 with a STATUS= line after "agent running", a new STATUS=
// after each flush that found events, STOPPING=1 when the stop begins and a
// last STATUS= with the final counts after the last flush; with a watchdog,
// a WATCHDOG=1 at every wake-up (see watchdog.h). A watchdog that the plan
// raises is logged once, before "agent running": "watchdog raised" at WARN
// with "from_usec" and "to_usec". Returns
// the exit status: 0 after the stop, 1 when the signal context or a ticker
// cannot be made (nothing runs then) or the wait fails (the orderly stop
// runs first); each failure is logged with its cause.
int Run(const platform::Logger& log, const config::Config& cfg, Flusher& flush,
        std::span<const EventSource> sources, const RunEnv& env = {});

}  // namespace agent::run
