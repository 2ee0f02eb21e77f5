#pragma once
// The request body of one post: a batch of already encoded events.

#include <string>
#include <vector>

namespace agent::emit {

// The request body: {"agent_id","sent_at","events"} in that order.
struct Batch {
  std::string AgentID;
  std::string SentAt;
  // One already encoded JSON object per event, in order.
  std::vector<std::string> Events;
};

// Writes the batch's compact JSON body into `out` (cleared first).
void EncodeBatch(const Batch& batch, std::string& out);

}  // namespace agent::emit
