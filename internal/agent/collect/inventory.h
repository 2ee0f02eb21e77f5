#pragma once
// The host inventory snapshot: the one event source of the agent.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "internal/agent/pipeline/event.h"

namespace agent::collect {

// How often run mode takes a snapshot, after the one at start-up.
inline constexpr std::chrono::seconds kInventoryPeriod{300};

struct Inventory {
  // Empty: ask the operating system at every snapshot.
  std::string Hostname;
  std::string InstanceID;
  std::optional<std::map<std::string, std::string>> Labels;

  // One "host.inventory" event describing the host now. Never fails.
  pipeline::Event Snapshot() const;
};

}  // namespace agent::collect
