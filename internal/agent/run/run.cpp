#include "internal/agent/run/run.h"

#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/run/sources.h"
#include "internal/agent/run/watchdog.h"
#include "internal/platform/os/clock.h"

namespace agent::run {

namespace {

using platform::ClampedSeconds;

// The service manager as the loop speaks to it: silent without one.
class Manager {
 public:
  Manager(const platform::Logger& log, const platform::Notifier* notifier)
      : log_(log), notifier_(notifier) {}

  bool Present() const { return notifier_ != nullptr; }

  void Tell(std::string_view message) {
    if (notifier_ == nullptr) return;
    auto err = notifier_->Send(message);
    // Once: a manager that went away would otherwise fill the log with one
    // record per wake-up.
    if (err && !failed_) {
      failed_ = true;
      log_.LogWarn("notify", {{"error", err.Message()}});
    }
  }

 private:
  const platform::Logger& log_;
  const platform::Notifier* notifier_;
  bool failed_ = false;
};

// The loop's tickers, each one of its sources, stopped in the reverse
// order of their making.
class Tickers {
 public:
  Tickers(const RunEnv& env, Sources& sources) : env_(env), sources_(sources) {}

  // A ticker of `period` whose every tick is taken and then runs `then`;
  // the OS's refusal of it, unwrapped.
  platform::Error Add(std::chrono::nanoseconds period, Handler then) {
    auto made = env_.newTicker(period);
    if (!made) return made.error();
    platform::Ticker* ticker = made->get();
    sources_.Add(ticker->Fd(), [ticker, then = std::move(then)] {
      ticker->Take();
      then();
    });
    made_.push_back(std::move(*made));
    return {};
  }

  void StopAll() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (*it)->Stop();
  }

 private:
  const RunEnv& env_;
  Sources& sources_;
  std::vector<std::unique_ptr<platform::Ticker>> made_;
};

int RefuseRunMode(const platform::Logger& log, std::string_view what,
                  const platform::Error& cause) {
  log.LogError("start run mode", {{"error", platform::Error::Wrap(what, cause).Message()}});
  return 1;
}

// The flush ticker needs a positive period; the default stands in for one
// that is not.
std::chrono::nanoseconds FlushPeriod(const platform::Logger& log, int64_t configured) {
  if (configured > 0) return ClampedSeconds(configured);
  const int64_t fallback = config::Default().Pipeline.BatchFlushSec;
  log.LogWarn("pipeline.batch_flush_sec is not positive; flushing every " +
                  std::to_string(fallback) + " seconds",
              {{"batch_flush_sec", configured}});
  return ClampedSeconds(fallback);
}

// Serves one ready source per wake-up until a handler sets `stopping`,
// pinging the watchdog at every wake-up when `ping`. Returns 0, or 1 after a
// failed wait, which is logged.
int Loop(const platform::Logger& log, Sources& sources, const bool& stopping, Manager& manager,
         bool ping) {
  while (!stopping) {
    const auto picked = sources.Wait();
    if (!picked) {
      log.LogError("wait", {{"error", picked.error().Message()}});
      return 1;
    }
    // Before the step, whichever it is: the step may be a post that runs to
    // its time limit.
    if (ping) manager.Tell("WATCHDOG=1");
    sources.Serve(*picked);
  }
  return 0;
}

// Registers `source` with the loop: a ticker of its period, or its own
// descriptor. The refusal is logged; returns whether it was registered.
bool Register(const platform::Logger& log, const EventSource& source, Tickers& tickers,
              Sources& sources) {
  if (source.period > std::chrono::nanoseconds::zero()) {
    if (auto err = tickers.Add(source.period, source.ready)) {
      RefuseRunMode(log, source.name + " ticker", err);
      return false;
    }
  } else if (source.fd >= 0) {
    sources.Add(source.fd, source.ready);
  } else {
    // poll(2) skips a negative descriptor: the source would never be served.
    RefuseRunMode(log, source.name, platform::Error("no descriptor"));
    return false;
  }
  return true;
}

void ProduceAtStart(std::span<const EventSource> sources) {
  for (const EventSource& source : sources) {
    if (source.atStart) source.ready();
  }
}

}  // namespace

EventSource Every(std::string name, std::chrono::nanoseconds period, std::function<void()> ready,
                  AtStart atStart) {
  return {.name = std::move(name),
          .period = period,
          .ready = std::move(ready),
          .atStart = atStart == AtStart::Produce};
}

EventSource Readable(std::string name, int fd, std::function<void()> ready, AtStart atStart) {
  return {.name = std::move(name),
          .fd = fd,
          .ready = std::move(ready),
          .atStart = atStart == AtStart::Produce};
}

int Once(const platform::Logger& log, const config::Config& cfg, Flusher& flush,
         std::span<const EventSource> sources) {
  ProduceAtStart(sources);
  flush.Flush(platform::Context::Background());
  flush.Abandon();
  log.LogInfo("agent once complete", {{"profile", cfg.Profile}});
  return 0;
}

int Run(const platform::Logger& log, const config::Config& cfg, Flusher& flush,
        std::span<const EventSource> eventSources, const RunEnv& env) {
  ProduceAtStart(eventSources);
  if (cfg.API.BaseURL.empty()) {
    log.LogInfo("api.base_url empty \u2014 running in local print mode (set config to emit)");
  }
  // Each handle is checked as it is made: without its descriptor the loop
  // would sleep through every tick, or through the stop signal itself.
  auto signals = env.newSignals();
  if (!signals) return RefuseRunMode(log, "signal context", signals.error());
  const platform::Context& ctx = (*signals)->Ctx();
  const std::chrono::nanoseconds flushPeriod = FlushPeriod(log, cfg.Pipeline.BatchFlushSec);
  Manager manager(log, env.notifier);
  Sources sources(env.poll);
  bool stopping = false;
  sources.Add(ctx.Fd(), [&stopping] { stopping = true; });
  Tickers tickers(env, sources);
  for (const EventSource& source : eventSources) {
    if (!Register(log, source, tickers, sources)) return 1;
  }
  auto flushed = [&] {
    if (flush.Flush(ctx) && manager.Present()) manager.Tell("STATUS=" + flush.Status());
  };
  if (auto err = tickers.Add(flushPeriod, flushed)) {
    return RefuseRunMode(log, "flush ticker", err);
  }
  const WatchdogPlan watchdog = PlanWatchdog(env.watchdog, flush.PostLimit(), flushPeriod);
  if (watchdog.raised) {
    log.LogWarn("watchdog raised", {{"from_usec", static_cast<int64_t>(env.watchdog.count())},
                                    {"to_usec", static_cast<int64_t>(watchdog.period.count())}});
    manager.Tell("WATCHDOG_USEC=" + std::to_string(watchdog.period.count()));
  }
  if (watchdog.tick > std::chrono::microseconds::zero()) {
    // Its ticks only wake the loop, which pings at every wake-up.
    if (auto err = tickers.Add(watchdog.tick, [] {})) {
      return RefuseRunMode(log, "watchdog ticker", err);
    }
  }
  const bool ping = watchdog.period > std::chrono::microseconds::zero();
  log.LogInfo("agent running",
              {{"profile", cfg.Profile}, {"ring_max", cfg.Pipeline.RingMaxEvents}});
  if (manager.Present()) {
    manager.Tell("READY=1\nSTATUS=" + flush.Status() + (ping ? "\nWATCHDOG=1" : ""));
  }

  const int status = Loop(log, sources, stopping, manager, ping);
  manager.Tell("STOPPING=1");
  flush.Flush(platform::Context::Background());
  flush.Abandon();
  // Always, so that the manager's last word from the agent is the final
  // count, the events lost at the stop included.
  if (manager.Present()) manager.Tell("STATUS=" + flush.Status());
  log.LogInfo("agent shutting down");
  tickers.StopAll();
  (*signals)->Stop();
  return status;
}

}  // namespace agent::run
