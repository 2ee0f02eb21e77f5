#pragma once
// Run mode: the loop that waits on the stop signal, the registered event
// sources, the flush ticker and the watchdog's, and serves one ready source
// per wake-up; then the orderly stop. And one-shot mode, its short form.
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

// An event source, as the entry point (or a test) registers it: every
// source comes through this one door, whether it is ready at a period or
// when its own descriptor is. The loop knows no source by name or kind.
struct EventSource {
  // Run mode is refused with "<name> ticker: <cause>" when the OS refuses
  // the ticker, or "<name>: no descriptor" for a descriptor source without
  // one.
  std::string name;
  // Ready at every tick of this period, when it is positive: the ticker is
  // made when run mode starts, after the signal context and before the
  // flush ticker, in the order of registration, and each tick is taken
  // before `ready` runs.
  std::chrono::nanoseconds period{0};
  // Otherwise ready whenever this descriptor polls readable. It stays the
  // caller's, open for the whole of run mode, and `ready` must take what
  // made it readable, or the source is ready again at once.
  int fd = -1;
  // On the loop's thread, one ready source per wake-up: makes the source's
  // events and pushes them into the ring.
  std::function<void()> ready;
  // Whether `ready` also runs once at start, before the first flush (the
  // first inventory snapshot); a descriptor source that sets it must not
  // block when nothing is readable.
  bool atStart = false;
};

// Whether a source produces at start (EventSource::atStart).
enum class AtStart : bool { Wait, Produce };

// A source ready every `period`, and one ready when `fd` polls readable.
EventSource Every(std::string name, std::chrono::nanoseconds period, std::function<void()> ready,
                  AtStart atStart = AtStart::Wait);
EventSource Readable(std::string name, int fd, std::function<void()> ready,
                     AtStart atStart = AtStart::Wait);

// One-shot mode: the sources that produce at start do so, in the order of
// registration; then one flush with an uncancelled context, the events
// still pending abandoned as lost, and "agent once complete" with
// "profile". Returns the exit status, 0.
int Once(const platform::Logger& log, const config::Config& cfg, Flusher& flush,
         std::span<const EventSource> sources);

// Run mode with `cfg`: the sources that produce at start do so, then
// the loop serves them until SIGINT or SIGTERM; then the orderly stop: one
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
