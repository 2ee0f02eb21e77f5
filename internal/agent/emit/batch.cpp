#include "internal/agent/emit/batch.h"

#include "internal/platform/json/write.h"

namespace agent::emit {

void EncodeBatch(const Batch& batch, std::string& out) {
  out.clear();
  // The body is nearly all the encoded events, whose sizes are known: one
  // allocation instead of a run of doublings. Escapes in the two short
  // fields may still make it grow once.
  std::size_t size = sizeof "{\"agent_id\":\"\",\"sent_at\":\"\",\"events\":[]}";
  size += batch.AgentID.size() + batch.SentAt.size();
  for (const auto& e : batch.Events) size += e.size() + 1;
  out.reserve(size);
  out += "{\"agent_id\":";
  platform::json::AppendString(out, batch.AgentID);
  out += ",\"sent_at\":";
  platform::json::AppendString(out, batch.SentAt);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < batch.Events.size(); ++i) {
    if (i > 0) out += ',';
    out += batch.Events[i];
  }
  out += "]}";
}

}  // namespace agent::emit
