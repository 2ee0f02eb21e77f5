#pragma once
// The agent process: its options, the wiring to the backend, and the entry
// point that settles the configuration and starts the one-shot flush or
// run mode (internal/agent/run).

#include <optional>
#include <string>

#include "internal/agent/config/config.h"
#include "internal/agent/run/flush.h"
#include "internal/platform/base/options.h"
#include "internal/platform/log/logger.h"

namespace agent::cmd {

inline constexpr const char* kDefaultCredPath = "/var/lib/halvorne/agent.cred";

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

// Loads the credential at `credPath`, logs the outcome, and creates the
// events client when `cfg` names a base URL and the credential a token,
// with the configured events path and time limit, or their defaults
// (config::Default) when those are empty or not positive.
run::Backend WireBackend(const std::string& credPath, const config::Config& cfg,
                         const platform::Logger& log);

// The entry point: options, logger, configuration, ring, wiring, first
// snapshot, then one-shot or run mode. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace agent::cmd
