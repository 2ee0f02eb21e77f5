/*
 * Turns an event into one JSON object at the end of the caller's string. The two public functions
 * only pick a form; one shared routine streams the members through a writer, so call order is
 * output order.
 */
#include "cmd/agent/render.h"

#include "internal/platform/clock.h"
#include "internal/platform/json.h"

namespace agent::app {

namespace {

using platform::json::Writer;

// Unlike the event's own keys, these follow a fixed order that is not sorted.
void WriteHost(Writer& w, const pipeline::HostInfo& h) {
  w.BeginObject();
  w.Key("Hostname");
  w.String(h.Hostname);
  w.Key("InstanceID");
  w.String(h.InstanceID);
  w.Key("PublicIP");
  w.String(h.PublicIP);
  w.Key("OS");
  w.String(h.OS);
  w.Key("Labels");
  // Absent labels give null, an empty map gives {}, so a reader can tell them apart.
  if (h.Labels) {
    w.BeginObject();
    for (const auto& [k, v] : *h.Labels) {  // std::map: ascending byte order
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteRaw(Writer& w, const std::optional<pipeline::Raw>& raw) {
  if (!raw) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *raw) {
    w.Key(k);
    w.Write(v);
  }
  w.EndObject();
}

// Both renderings share their keys in ascending byte order; they differ in
// "source" and in how much of the time they keep.
enum class Form { Local, Entry };

// A new member must be written at its sorted place, as "source" is between "severity" and "time".
void Append(std::string& out, const pipeline::Event& e, Form form) {
  Writer w(out);
  w.BeginObject();
  w.Key("host");
  WriteHost(w, e.Host);
  w.Key("raw");
  WriteRaw(w, e.Raw);
  w.Key("severity");
  w.String(e.Severity);
  if (form == Form::Entry) {
    w.Key("source");
    w.String(e.Source);
  }
  w.Key("time");
  std::string time;
  if (form == Form::Entry) {
    platform::AppendRFC3339(time, e.Time);
  } else {
    platform::AppendRFC3339Nano(time, e.Time);
  }
  w.String(time);
  w.Key("type");
  w.String(e.Type);
  w.EndObject();
}

}  // namespace

// Appends the object alone, with no newline after it.
void AppendLocalLine(std::string& out, const pipeline::Event& e) { Append(out, e, Form::Local); }

void AppendEntry(std::string& out, const pipeline::Event& e) { Append(out, e, Form::Entry); }

}  // namespace agent::app
