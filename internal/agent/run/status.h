#pragma once
// The one line that the service manager shows for the agent
// (`systemctl status`): where it delivers, how its last post went, and what
// became of the events.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/run/counts.h"
#include "internal/platform/os/clock.h"

namespace agent::run {

// The most of a failure's message that the line carries: the manager reads
// a notification of at most a few kilobytes and drops a longer one whole.
inline constexpr std::size_t kMaxStatusErrorBytes = 256;

// The outcome of the last flush that found events.
struct LastFlush {
  bool done = false;  // a flush has found events; until then the rest is unset
  bool ok = false;
  platform::Time at;
  int64_t n = 0;
  std::string error;  // the failure's message when !ok
  // The failure was of platform::ErrorKind::Refused: the agent's own rules
  // refused the post before anything was sent, and refuse it again at every
  // flush until the configuration or the credential changes.
  bool refused = false;
};

// The status text: "posting to <target>" or, for an empty `target`,
// "printing locally"; then the last flush ("no post yet", "last post ok at
// <time> (<n> events)", "last post failed at <time> (<n> events): <error>"
// ("refused" for "failed" when LastFlush::refused),
// "last printed at <time> (<n> events)"), then the counts: "<delivered>
// delivered, <dropped> dropped, <pending> pending", with "<lost> lost, "
// before the pending once they are final; each number with its thousands
// set apart by commas ("1,204"). The error is cut to kMaxStatusErrorBytes at
// a character boundary; in the whole line, the target included, control
// characters become spaces and bytes that are not UTF-8 U+FFFD
// (platform::AppendOneLine), so the line stays one assignment the manager
// takes.
std::string StatusText(std::string_view target, const LastFlush& last, const EventCounts& counts);

}  // namespace agent::run
