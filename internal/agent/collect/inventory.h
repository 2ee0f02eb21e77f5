#pragma once
// The host inventory snapshot: the one event source of the agent.

#include <map>
#include <optional>
#include <string>

#include "internal/agent/pipeline/event.h"

namespace agent::collect {

struct Inventory {
  // Empty: ask the operating system at every snapshot.
  std::string Hostname;
  std::string InstanceID;
  std::optional<std::map<std::string, std::string>> Labels;

  // One "host.inventory" event describing the host now. Never fails.
  pipeline::Event Snapshot() const;
};

}  // namespace agent::collect
