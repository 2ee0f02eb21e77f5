#pragma once
// The events every benchmark works on: inventory snapshots of a host with
// a handful of labels, as an agent with a typical configuration makes them.

#include <string>
#include <vector>

#include "internal/agent/pipeline/event.h"

namespace agent::bench {

inline constexpr int kBatchSize = 50;

// `n` snapshots of the same labelled host, each with its own time.
std::vector<pipeline::Event> InventoryEvents(int n);

inline constexpr const char* kAgentID = "agt_3f9c2a71e4b84d0c";

// The body the agent's flush would post for `events`, sent now.
std::string BodyOf(const std::vector<pipeline::Event>& events);

}  // namespace agent::bench
