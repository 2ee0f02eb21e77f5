#include "internal/agent/run/render.h"

#include "internal/platform/json/write.h"
#include "internal/platform/os/clock.h"

namespace agent::run {

namespace {

using platform::json::AppendString;

// Every flush renders each event it delivers, so the renderings are
// written as text rather than through a general writer: the keys and the
// punctuation around them are fixed ASCII that needs no escaping, and only
// the values go through the string encoder.

void AppendLabels(std::string& out, const std::map<std::string, std::string>& labels) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
    AppendString(out, v);
  }
  out += '}';
}

void AppendHost(std::string& out, const pipeline::HostInfo& h) {
  out += "{\"Hostname\":";
  AppendString(out, h.Hostname);
  out += ",\"InstanceID\":";
  AppendString(out, h.InstanceID);
  out += ",\"PublicIP\":";
  AppendString(out, h.PublicIP);
  out += ",\"OS\":";
  AppendString(out, h.OS);
  out += ",\"Labels\":";
  if (h.Labels) {
    AppendLabels(out, *h.Labels);
  } else {
    out += "null";
  }
  out += '}';
}

void AppendRaw(std::string& out, const std::optional<pipeline::Raw>& raw) {
  if (!raw) {
    out += "null";
    return;
  }
  // Values may be of any JSON kind; the writer knows them all.
  platform::json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : *raw) {  // std::map: ascending byte order
    w.Key(k);
    w.Write(v);
  }
  w.EndObject();
}

// Both renderings have their keys in ascending byte order; they differ in
// "source" and in how much of the time they keep.
enum class Form { Local, Entry };

void Append(std::string& out, const pipeline::Event& e, Form form) {
  out += "{\"host\":";
  AppendHost(out, e.Host);
  out += ",\"raw\":";
  AppendRaw(out, e.Raw);
  out += ",\"severity\":";
  AppendString(out, e.Severity);
  if (form == Form::Entry) {
    out += ",\"source\":";
    AppendString(out, e.Source);
  }
  // An RFC 3339 text holds digits and "-:.TZ+" only, none of which JSON
  // escapes, so it is written in place without a copy.
  out += ",\"time\":\"";
  if (form == Form::Entry) {
    platform::AppendRFC3339(out, e.Time);
  } else {
    platform::AppendRFC3339Nano(out, e.Time);
  }
  out += "\",\"type\":";
  AppendString(out, e.Type);
  out += '}';
}

}  // namespace

void AppendLocalLine(std::string& out, const pipeline::Event& e) { Append(out, e, Form::Local); }

void AppendEntry(std::string& out, const pipeline::Event& e) { Append(out, e, Form::Entry); }

void RenderEntries(const std::vector<pipeline::Event>& events, std::vector<std::string>& entries) {
  entries.resize(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    entries[i].clear();
    AppendEntry(entries[i], events[i]);
  }
}

void TakeEntries(std::vector<pipeline::Event>& events, std::vector<std::string>& entries) {
  entries.resize(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string& kept = events[i].Rendered.text;
    if (kept.empty()) {  // an entry is never empty
      entries[i].clear();
      AppendEntry(entries[i], events[i]);
    } else {
      entries[i].swap(kept);
    }
  }
}

void KeepEntries(std::vector<std::string>& entries, std::vector<pipeline::Event>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) events[i].Rendered.text.swap(entries[i]);
}

}  // namespace agent::run
