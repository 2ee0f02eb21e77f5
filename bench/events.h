#pragma once
// The events every benchmark works on: inventory snapshots of a host with
// a handful of labels, as an agent with a typical configuration makes them.

#include <vector>

#include "internal/agent/emit/client.h"
#include "internal/agent/pipeline/event.h"

namespace agent::bench {

inline constexpr int kBatchSize = 50;

// `n` snapshots of the same labelled host, each with its own time.
std::vector<pipeline::Event> InventoryEvents(int n);

// The batch the agent's flush would post for `events`.
emit::Batch BatchOf(const std::vector<pipeline::Event>& events);

}  // namespace agent::bench
