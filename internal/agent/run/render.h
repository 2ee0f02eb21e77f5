#pragma once
// The two JSON renderings of an event: the local print line and the entry
// of a batch posted to the events API.

#include <string>
#include <vector>

#include "internal/agent/pipeline/event.h"

namespace agent::run {

// {"host","raw","severity","time","type"}, "time" with its nanoseconds.
void AppendLocalLine(std::string& out, const pipeline::Event& e);
// {"host","raw","severity","source","time","type"}, "time" in whole seconds.
void AppendEntry(std::string& out, const pipeline::Event& e);
// One entry per event into `entries`, reusing the buffers already there.
void RenderEntries(const std::vector<pipeline::Event>& events, std::vector<std::string>& entries);
// The same for a batch about to be posted, taking over the entry an event
// kept from an earlier post (KeepEntries) instead of rendering it again.
void TakeEntries(std::vector<pipeline::Event>& events, std::vector<std::string>& entries);
// Hands each event of a batch that goes back into the ring its entry.
void KeepEntries(std::vector<std::string>& entries, std::vector<pipeline::Event>& events);

}  // namespace agent::run
