#include "internal/agent/emit/batch.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/platform/json/write.h"

namespace agent::emit {

namespace {

void AppendEvents(const Batch& batch, std::string& out) {
  out += ",\"events\":[";
  for (std::size_t i = 0; i < batch.Events.size(); ++i) {
    if (i > 0) out += ',';
    out += batch.Events[i];
  }
  out += "]}";
}

}  // namespace

void EncodeBatch(const Batch& batch, std::string& out) {
  out.clear();
  // The body is nearly all the encoded events, whose sizes are known: one
  // allocation instead of a run of doublings. Escapes in the two short
  // fields may still make it grow once.
  std::size_t size = sizeof "{\"agent_id\":\"\",\"sent_at\":\"\",\"events\":[]}";
  size += batch.AgentID.size() + batch.SentAt.size();
  for (const auto& e : batch.Events) size += e.size() + 1;
  // An agent posts under one id: its part of the body is written once.
  thread_local std::string agentID;
  thread_local std::string head;
  if (head.empty() || agentID != batch.AgentID) {
    agentID = batch.AgentID;
    head = "{\"agent_id\":";
    platform::json::AppendString(head, batch.AgentID);
    head += ",\"sent_at\":";
  }
  if (!platform::json::IsPlain(batch.SentAt)) {
    out.reserve(size);
    out += head;
    platform::json::AppendString(out, batch.SentAt);
    AppendEvents(batch, out);
    return;
  }
  // Our own time, which is: every piece copied into one growth. The
  // estimate above is the most the body takes.
  out.resize_and_overwrite(size + head.size(), [&](char* p, std::size_t) {
    auto put = [&p](std::string_view piece) { p = std::copy(piece.begin(), piece.end(), p); };
    char* const start = p;
    put(head);
    *p++ = '"';
    put(batch.SentAt);
    put("\",\"events\":[");
    for (std::size_t i = 0; i < batch.Events.size(); ++i) {
      if (i > 0) *p++ = ',';
      put(batch.Events[i]);
    }
    put("]}");
    return static_cast<std::size_t>(p - start);
  });
}

}  // namespace agent::emit
