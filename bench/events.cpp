/*
 * Builds the benchmark input from one fixed host inventory: a list of snapshots with spread-out
 * times, and the request body rendered from such a list.
 */
#include "bench/events.h"

#include <chrono>

#include "internal/agent/collect/inventory.h"
#include "internal/agent/run/wire.h"
#include "internal/platform/os/clock.h"

namespace agent::bench {

std::vector<pipeline::Event> InventoryEvents(int n) {
  const collect::Inventory inventory{
      "web-07.eu-west-1.example.internal",
      "i-0a1b2c3d4e5f67890",
      std::map<std::string, std::string>{
          {"env", "production"}, {"region", "eu-west-1"}, {"role", "web"}, {"team", "platform"}},
  };
  std::vector<pipeline::Event> events;
  events.reserve(static_cast<std::size_t>(n));
  // The first event keeps its snapshot time; the one at i = 2 moves 2002 ms later.
  for (int i = 0; i < n; ++i) {
    events.push_back(inventory.Snapshot());
    // Distinct instants with a fraction, as real snapshots taken apart have.
    events.back().Time.instant += std::chrono::milliseconds(1001) * i;
  }
  return events;
}

// The text is returned by value, so it outlives the local PostBody that rendered it.
std::string BodyOf(const std::vector<pipeline::Event>& events) {
  run::PostBody body(kAgentID);
  return body.Render(events, 0, platform::NowUTC());
}

}  // namespace agent::bench
