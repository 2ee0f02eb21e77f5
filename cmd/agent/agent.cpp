#include "cmd/agent/agent.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <random>
#include <span>

#include "cmd/agent/build_info.h"
#include "cmd/agent/render.h"
#include "cmd/agent/watchdog.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/identity/identity.h"
#include "internal/platform/base/options.h"
#include "internal/platform/os/clock.h"
#include "internal/platform/os/file.h"
#include "internal/platform/os/process.h"

namespace agent::app {

using platform::Context;

using platform::ClampedSeconds;

void RegisterOptions(platform::OptionSet& options, CommandLine& line) {
  options.String("config", &line.configPath, "path to agent config JSON (optional)");
  options.String("cred", &line.credPath, "path to agent credential file");
  options.Bool("once", &line.once, "emit one inventory snapshot and exit (for smoke tests)");
}

std::optional<int> ParseCommandLine(platform::OptionSet& options, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const platform::OptionSet::Result result = options.Parse(args);
  switch (result.outcome) {
    case platform::OptionSet::Outcome::Ok:
      break;
    case platform::OptionSet::Outcome::Help:
      platform::WriteAll(2, options.Usage());
      return 0;
    case platform::OptionSet::Outcome::Error:
      platform::WriteAll(2, result.message + "\n" + options.Usage());
      return 2;
  }
  return std::nullopt;
}

// Every token the client can send must load from a file, in whatever JSON
// escapes it is written, with room left for the other members.
static_assert(identity::kMaxFileBytes >= 6 * emit::kMaxTokenBytes + (std::size_t{64} << 10));

namespace {

// The configured limit of one post; one that is not positive is the
// configuration's default.
std::chrono::nanoseconds PostLimitOf(const config::APIConfig& api) {
  return ClampedSeconds(api.TimeoutSec > 0 ? api.TimeoutSec : config::Default().API.TimeoutSec);
}

}  // namespace

Backend WireBackend(const std::string& credPath, const config::Config& cfg,
                    const platform::Logger& log) {
  Backend backend;
  auto loaded = identity::Store{credPath}.Load();
  if (!loaded) {
    // A missing file is the normal state of an agent not yet enrolled.
    const platform::Error& err = loaded.error();
    if (!err.IsNotExist()) log.LogWarn("credential load", {{"error", err.Message()}});
    return backend;
  }
  identity::Cred& cred = *loaded;
  log.LogInfo("loaded agent credential", {{"agent_id", cred.AgentID}});
  backend.agentID = cred.AgentID;
  if (!cfg.API.BaseURL.empty() && !cred.Token.empty()) {
    const std::string& path =
        cfg.API.EventsPath.empty() ? config::Default().API.EventsPath : cfg.API.EventsPath;
    backend.client =
        emit::NewClient(cfg.API.BaseURL, path, std::move(cred.Token), PostLimitOf(cfg.API));
  }
  return backend;
}

Agent::Agent(const platform::Logger& log, config::Config cfg, std::shared_ptr<pipeline::Ring> ring,
             Backend backend)
    : log_(log), cfg_(std::move(cfg)), ring_(std::move(ring)), backend_(std::move(backend)) {
  if (backend_.client) target_ = DeliveryTarget(backend_.client->BaseURL);
}

bool Agent::Flush(const Context& ctx) {
  std::vector<pipeline::Event> events = ring_->PopBatch(cfg_.Pipeline.BatchMaxEvents);
  if (events.empty()) return false;
  last_ = LastFlush{.done = true,
                    .ok = true,
                    .at = platform::NowUTC(),
                    .n = static_cast<int64_t>(events.size()),
                    .error = {}};
  if (backend_.client) {
    Emit(ctx, events);
  } else {
    PrintLocal(events);
  }
  return true;
}

void Agent::PrintLocal(const std::vector<pipeline::Event>& events) {
  for (const auto& e : events) {
    line_.clear();
    AppendLocalLine(line_, e);
    line_ += '\n';
    platform::WriteAll(1, line_);
  }
}

void Agent::Emit(const Context& ctx, const std::vector<pipeline::Event>& events) {
  batch_.AgentID = backend_.agentID;
  batch_.SentAt = platform::FormatRFC3339(platform::NowUTC());
  RenderEntries(events, batch_.Events);
  const auto n = static_cast<int64_t>(events.size());
  if (auto err = backend_.client->Send(ctx, batch_)) {
    log_.LogError("emit batch", {{"error", err.Message()}, {"n", n}});
    last_.ok = false;
    last_.error = err.Message();
    for (const auto& e : events) ring_->Push(e);
    return;
  }
  log_.LogInfo("emitted batch", {{"n", n}});
}

int64_t Agent::FlushPeriodSec() const {
  const int64_t configured = cfg_.Pipeline.BatchFlushSec;
  if (configured > 0) return configured;
  log_.LogWarn("pipeline.batch_flush_sec is not positive; flushing every 5 seconds",
               {{"batch_flush_sec", configured}});
  return kDefaultFlushSec;
}

std::chrono::nanoseconds Agent::PostLimit() const {
  if (!backend_.client) return {};
  return PostLimitOf(cfg_.API);
}

std::string Agent::Status() const { return StatusText(target_, last_, ring_->Len()); }

void Agent::Notify(const RunEnv& env, std::string_view message) {
  if (env.notifier == nullptr) return;
  auto err = env.notifier->Send(message);
  // Once: a manager that went away would otherwise fill the log with one
  // record per wake-up.
  if (err && !notifyFailed_) {
    notifyFailed_ = true;
    log_.LogWarn("notify", {{"error", err.Message()}});
  }
}

int Agent::RefuseRunMode(std::string_view what, const platform::Error& cause) const {
  log_.LogError("start run mode", {{"error", platform::Error::Wrap(what, cause).Message()}});
  return 1;
}

namespace {

// The sources of the loop, in the order of their descriptors in the wait.
enum class Source { Signal, Flush, Inventory, Watchdog };
constexpr std::size_t kSources = 4;

// Sleeps until at least one source is ready and picks one of the ready
// ones at random, so that none can starve the others. A failed wait, other
// than one a signal interrupted, is returned: it would fail again at once.
std::expected<Source, platform::Error> Wait(const RunEnv& env, std::span<pollfd, kSources> fds,
                                            std::minstd_rand& rng) {
  for (;;) {
    for (pollfd& f : fds) f.revents = 0;
    if (env.poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;  // a signal: look again
      return std::unexpected(platform::Error::FromErrno("poll", errno));
    }
    Source ready[kSources];
    int n = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
        return std::unexpected(
            platform::Error("poll: descriptor " + std::to_string(fds[i].fd) + " is unusable"));
      }
      if (fds[i].revents != 0) ready[n++] = static_cast<Source>(i);
    }
    if (n == 0) continue;
    return ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];
  }
}

}  // namespace

int Agent::Run(const collect::Inventory& inventory, const RunEnv& env) {
  if (cfg_.API.BaseURL.empty()) {
    log_.LogInfo("api.base_url empty \u2014 running in local print mode (set config to emit)");
  }
  // Each handle is checked as it is made: without its descriptor the loop
  // would sleep through every tick, or through the stop signal itself.
  auto signals = env.newSignals();
  if (!signals) return RefuseRunMode("signal context", signals.error());
  const int64_t flushSec = FlushPeriodSec();
  auto inventoryTicker = env.newTicker(env.inventoryPeriod);
  if (!inventoryTicker) return RefuseRunMode("inventory ticker", inventoryTicker.error());
  auto flushTicker = env.newTicker(ClampedSeconds(flushSec));
  if (!flushTicker) return RefuseRunMode("flush ticker", flushTicker.error());
  const WatchdogPlan watchdog = PlanWatchdog(env.watchdog, PostLimit(), ClampedSeconds(flushSec));
  if (watchdog.raised) Notify(env, "WATCHDOG_USEC=" + std::to_string(watchdog.period.count()));
  std::unique_ptr<platform::Ticker> watchdogTicker;
  if (watchdog.tick > std::chrono::microseconds::zero()) {
    auto made = env.newTicker(watchdog.tick);
    if (!made) return RefuseRunMode("watchdog ticker", made.error());
    watchdogTicker = std::move(*made);
  }
  const bool ping = watchdog.period > std::chrono::microseconds::zero();
  log_.LogInfo("agent running",
               {{"profile", cfg_.Profile}, {"ring_max", cfg_.Pipeline.RingMaxEvents}});
  if (env.notifier != nullptr) {
    Notify(env, "READY=1\nSTATUS=" + Status() + (ping ? "\nWATCHDOG=1" : ""));
  }

  const platform::Context& ctx = (*signals)->Ctx();
  std::array<pollfd, kSources> fds = {
      pollfd{ctx.Fd(), POLLIN, 0}, pollfd{(*flushTicker)->Fd(), POLLIN, 0},
      pollfd{(*inventoryTicker)->Fd(), POLLIN, 0},
      pollfd{watchdogTicker ? watchdogTicker->Fd() : -1, POLLIN, 0}};
  std::minstd_rand rng(std::random_device{}());
  int status = 0;
  for (;;) {
    const auto s = Wait(env, fds, rng);
    if (!s) {
      log_.LogError("wait", {{"error", s.error().Message()}});
      status = 1;
      break;
    }
    // Before the step, whichever it is: the step may be a post that runs to
    // its time limit.
    if (ping) Notify(env, "WATCHDOG=1");
    if (*s == Source::Signal) break;
    if (*s == Source::Flush) {
      (*flushTicker)->Take();
      if (Flush(ctx) && env.notifier != nullptr) Notify(env, "STATUS=" + Status());
    } else if (*s == Source::Inventory) {
      (*inventoryTicker)->Take();
      ring_->Push(inventory.Snapshot());
    } else {
      watchdogTicker->Take();
    }
  }

  Notify(env, "STOPPING=1");
  Flush(Context::Background());
  log_.LogInfo("agent shutting down");
  if (watchdogTicker) watchdogTicker->Stop();
  (*flushTicker)->Stop();
  (*inventoryTicker)->Stop();
  (*signals)->Stop();
  return status;
}

int Main(int argc, char** argv) {
  // Before the credential is read, so that no core file and no other
  // process of our uid ever sees the token.
  const platform::Error undumpable = platform::KeepOutOfCoreDumps();
  // While the process has one thread: the environment is not safe to
  // change beside threads that read it.
  const platform::ServiceEnvironment service = platform::TakeServiceEnvironment();
  // Before anything opens a descriptor: a closed standard output would be
  // taken by the next one opened, and log records written into it.
  platform::OpenClosedStandardDescriptors();
  // Standard output may be a pipe or a socket whose reader went away; a
  // failed write is ignored, and must not kill the agent either.
  ::signal(SIGPIPE, SIG_IGN);

  CommandLine line;
  platform::OptionSet options(argc > 0 ? argv[0] : "agent");
  RegisterOptions(options, line);
  if (const auto status = ParseCommandLine(options, argc, argv)) return *status;

  const platform::Logger log(1);
  log.LogInfo("halvorne agent starting", {{"version", kVersion}, {"commit", kCommit}});
  if (undumpable) log.LogWarn("core dumps", {{"error", undumpable.Message()}});

  config::Config cfg = config::Default();
  if (!line.configPath.empty()) {
    auto [loaded, err] = config::LoadFile(line.configPath);
    if (err) {
      log.LogError("load config", {{"error", err.Message()}});
      return 1;
    }
    cfg = std::move(loaded);
  }

  auto ring = pipeline::NewRing(cfg.Pipeline.RingMaxEvents);
  Backend backend = WireBackend(line.credPath, cfg, log);
  const collect::Inventory inventory{"", cfg.Host.InstanceID, cfg.Host.Labels};
  ring->Push(inventory.Snapshot());

  Agent agent(log, std::move(cfg), std::move(ring), std::move(backend));
  if (line.once) {
    agent.Flush(Context::Background());
    log.LogInfo("agent once complete", {{"profile", agent.Settings().Profile}});
    return 0;
  }
  RunEnv env;
  auto notifier = platform::Notifier::Open(service.notifySocket);
  if (!notifier) log.LogWarn("notify", {{"error", notifier.error().Message()}});
  if (notifier && notifier->Enabled()) {
    env.notifier = &*notifier;
    env.watchdog = service.watchdog;
  }
  return agent.Run(inventory, env);
}

}  // namespace agent::app
