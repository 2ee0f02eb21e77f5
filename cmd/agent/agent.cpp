#include "cmd/agent/agent.h"

#include <chrono>
#include <csignal>
#include <utility>
#include <vector>

#include "cmd/agent/build_info.h"
#include "internal/agent/collect/inventory.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/identity/identity.h"
#include "internal/agent/pipeline/ring.h"
#include "internal/agent/run/run.h"
#include "internal/platform/os/clock.h"
#include "internal/platform/os/context.h"
#include "internal/platform/os/crash.h"
#include "internal/platform/os/file.h"
#include "internal/platform/os/notify.h"
#include "internal/platform/os/process.h"

namespace agent::cmd {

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

namespace {

// Every token the client can send must load from a file, in whatever JSON
// escapes it is written, with room left for the other members.
static_assert(identity::kMaxFileBytes >= 6 * emit::kMaxTokenBytes + (std::size_t{64} << 10));

// An empty events path, or a time limit of zero or less, is not set.
std::string EventsPath(const config::APIConfig& api) {
  return api.EventsPath.empty() ? config::Default().API.EventsPath : api.EventsPath;
}

std::chrono::nanoseconds PostLimit(const config::APIConfig& api) {
  return ClampedSeconds(api.TimeoutSec > 0 ? api.TimeoutSec : config::Default().API.TimeoutSec);
}

}  // namespace

run::Backend WireBackend(const std::string& credPath, const config::Config& cfg,
                         const platform::Logger& log) {
  run::Backend backend;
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
    backend.client = emit::NewClient(cfg.API.BaseURL, EventsPath(cfg.API), std::move(cred.Token),
                                     PostLimit(cfg.API), cfg.TLS.PinSHA256);
  }
  return backend;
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
  if (const platform::Error err = platform::ReportCrashes(1))
    log.LogWarn("crash report", {{"error", err.Message()}});

  config::Config cfg = config::Default();
  if (!line.configPath.empty()) {
    auto [loaded, err] = config::LoadFile(line.configPath);
    if (err) {
      log.LogError("load config", {{"error", err.Message()}});
      return 1;
    }
    cfg = std::move(loaded);
  }
  // The client always verifies the backend's certificate; the setting is
  // accepted so that a file written for other agents loads, but it must
  // not look obeyed.
  if (cfg.TLS.InsecureSkipVerify) {
    log.LogWarn("tls.insecure_skip_verify is set; verification stays on");
  }

  auto ring = pipeline::NewRing(cfg.Pipeline.RingMaxEvents);
  run::Flusher flush(log, ring, cfg.Pipeline.BatchMaxEvents, WireBackend(line.credPath, cfg, log));
  const collect::Inventory inventory{"", cfg.Host.InstanceID, cfg.Host.Labels};
  auto snapshot = [&] { ring->Push(inventory.Snapshot()); };
  // The event sources, each served beside the flush; a new one is one line.
  const run::EventSource sources[] = {
      run::Every("inventory", collect::kInventoryPeriod, snapshot, run::AtStart::Produce),
  };

  if (line.once) return run::Once(log, cfg, flush, sources);
  run::RunEnv env;
  auto notifier = platform::Notifier::Open(service.notifySocket);
  if (!notifier) log.LogWarn("notify", {{"error", notifier.error().Message()}});
  if (notifier && notifier->Enabled()) {
    env.notifier = &*notifier;
    env.watchdog = service.watchdog;
  }
  return run::Run(log, cfg, flush, sources, env);
}

}  // namespace agent::cmd
