#pragma once
// The agent process: start-up, the flush, the run loop and the wiring to
// the backend.
// Thread safety: not safe from several threads, and needs not be: all of
// it runs on the one thread of control.

#include <poll.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/status.h"
#include "internal/agent/collect/inventory.h"
#include "internal/agent/config/config.h"
#include "internal/agent/emit/client.h"
#include "internal/agent/pipeline/ring.h"
#include "internal/platform/base/options.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/os/context.h"
#include "internal/platform/os/notify.h"
#include "internal/platform/os/signals.h"
#include "internal/platform/os/ticker.h"

namespace agent::app {

inline constexpr const char* kDefaultCredPath = "/var/lib/halvorne/agent.cred";
// The period of the inventory snapshot, and of the flush when the
// configured one is unusable.
inline constexpr int64_t kInventoryPeriodSec = 300;
inline constexpr int64_t kDefaultFlushSec = 5;

// What the run loop takes from the system: the inventory period, the
// makers of its handles and its wait. Passed in, as a storage engine takes
// its environment, so that a test can shorten a period, see what is made,
// refuse it, or end the loop, without waiting 300 seconds.
struct RunEnv {
  using SignalsResult = std::expected<std::unique_ptr<platform::SignalContext>, platform::Error>;
  using TickerResult = std::expected<std::unique_ptr<platform::Ticker>, platform::Error>;

  std::chrono::nanoseconds inventoryPeriod = std::chrono::seconds(kInventoryPeriodSec);
  std::function<SignalsResult()> newSignals = platform::SignalContext::New;
  std::function<TickerResult(std::chrono::nanoseconds)> newTicker = platform::Ticker::New;
  std::function<int(pollfd*, nfds_t, int)> poll = ::poll;
  // The service manager: where readiness, status and watchdog pings go
  // (none without one), and the watchdog period it asked for (zero: off).
  const platform::Notifier* notifier = nullptr;
  std::chrono::microseconds watchdog{0};
};

// The agent's three options, with their defaults.
struct CommandLine {
  std::string configPath;
  std::string credPath = kDefaultCredPath;
  bool once = false;
};

// Registers -config, -cred and -once on `options`, bound to `line`.
void RegisterOptions(platform::OptionSet& options, CommandLine& line);

// Parses argv[1..argc) with `options`. Returns nothing when the process
// goes on; on "-h" it writes the usage to standard error and returns 0,
// on an error the message and the usage, and returns 2: the exit status.
std::optional<int> ParseCommandLine(platform::OptionSet& options, int argc, char** argv);

// What the backend wiring yields: the agent identifier sent with every
// batch, and the events client when a backend is usable.
struct Backend {
  std::string agentID;
  std::unique_ptr<emit::Client> client;
};

// Loads the credential at `credPath`, logs the outcome, and creates the
// events client when `cfg` names a base URL and the credential a token.
Backend WireBackend(const std::string& credPath, const config::Config& cfg,
                    const platform::Logger& log);

// The state the flush is bound to for the life of the process.
class Agent {
 public:
  Agent(const platform::Logger& log, config::Config cfg, std::shared_ptr<pipeline::Ring> ring,
        Backend backend);

  // Takes one batch out of the ring and delivers it: local lines on
  // standard output without an events client, one post with one. A failed
  // post puts the events back behind those that stayed. Returns whether it
  // found events.
  bool Flush(const platform::Context& ctx);

  // Run mode, until SIGINT or SIGTERM; then the orderly stop. With a
  // notifier in `env`, it tells the manager READY=1 with a STATUS= line
  // after "agent running", a new STATUS= after each flush that found
  // events, and STOPPING=1 when the stop begins; with a watchdog, a
  // WATCHDOG=1 at every wake-up (see watchdog.h). Returns the
  // exit status: 0 after the stop, 1 when the signal context or a ticker
  // cannot be made (nothing runs then) or the wait fails (the orderly stop
  // runs first); each failure is logged with its cause.
  int Run(const collect::Inventory& inventory, const RunEnv& env = {});

  // The configuration it runs with, and the ring of events waiting for a
  // flush.
  const config::Config& Settings() const { return cfg_; }
  pipeline::Ring& Pending() { return *ring_; }

 private:
  void PrintLocal(const std::vector<pipeline::Event>& events);
  void Emit(const platform::Context& ctx, std::vector<pipeline::Event>&& events);
  int64_t FlushPeriodSec() const;
  int RefuseRunMode(std::string_view what, const platform::Error& cause) const;
  std::chrono::nanoseconds PostLimit() const;
  std::string Status() const;
  void Notify(const RunEnv& env, std::string_view message);

  const platform::Logger& log_;
  config::Config cfg_;
  std::shared_ptr<pipeline::Ring> ring_;
  Backend backend_;
  // Reused across flushes so a steady agent stops allocating for them.
  std::string line_;
  emit::Batch batch_;
  LastFlush last_;
  // The target shown in the status, worked out once; empty when printing.
  std::string target_;
  bool notifyFailed_ = false;
};

// The entry point: options, logger, configuration, ring, wiring, first
// snapshot, then one-shot or run mode. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace agent::app
