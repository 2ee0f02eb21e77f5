// The command line: NUL-separated arguments against the agent's own
// options. Every outcome is one of the parser's three, with its fixed words.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/input_file.h"
#include "internal/platform/base/options.h"

namespace {

// Only the start of a message is compared, so the text after a prefix is free to vary; an empty
// message matches none, which makes an error without words a failure.
bool KnownMessage(const std::string& message) {
  for (std::string_view prefix : {"bad flag syntax: ", "flag provided but not defined: -",
                                  "flag needs an argument: -", "invalid boolean value \""}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using agent::fuzz::Fail;
  using Outcome = agent::platform::OptionSet::Outcome;
  // One empty argument exists from the start, so back() is valid at the first byte and empty input
  // parses a single empty argument. The bytes "a", NUL, "b" give two arguments; a trailing NUL
  // adds an empty one.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string configPath;
  std::string credPath = "/var/lib/halvorne/agent.cred";
  bool once = false;
  // The targets are declared before the option set that receives their addresses, so they outlive
  // it.
  agent::platform::OptionSet options("agent");
  options.String("config", &configPath, "path to agent config JSON (optional)");
  options.String("cred", &credPath, "path to agent credential file");
  options.Bool("once", &once, "emit one inventory snapshot and exit (for smoke tests)");
  const auto result = options.Parse(args);
  switch (result.outcome) {
    case Outcome::Ok:
    case Outcome::Help:
      if (!result.message.empty()) Fail("a message without an error", result.message);
      break;
    case Outcome::Error:
      if (!KnownMessage(result.message)) Fail("unexpected parser message", result.message);
      break;
  }
  // Tested after parsing, so the heading must hold whatever the arguments were.
  if (!options.Usage().starts_with("Usage of agent:\n")) Fail("usage text", options.Usage());
  return 0;
}
