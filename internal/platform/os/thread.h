#pragma once
// Threads of the agent's own: every signal but a fault blocked on them, so
// that SIGINT and SIGTERM always reach the agent's thread of control (whose signal
// context turns them into a cancellation), never a helper that would
// ignore them.

#include <expected>
#include <functional>
#include <string_view>
#include <thread>

#include "internal/platform/base/error.h"

namespace agent::platform {

// Starts `body` on a new thread named `name` (cut to the 15 bytes the
// kernel keeps) with every signal blocked but the faults (kFaultSignals),
// and an alternate signal stack (CrashStack); the caller's own mask is as it
// was on return. Fails with the runtime's reason when no thread could be
// made ("Resource temporarily unavailable").
std::expected<std::thread, Error> StartThread(std::string_view name, std::function<void()> body);

}  // namespace agent::platform
