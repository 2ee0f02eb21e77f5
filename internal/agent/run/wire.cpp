#include "internal/agent/run/wire.h"

#include <algorithm>
#include <cassert>

#include "internal/platform/json/write.h"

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

PostBody::PostBody(std::string_view agentID) : head_("{\"agent_id\":") {
  platform::json::AppendString(head_, agentID);
  head_ += ",\"sent_at\":";
}

const std::string& PostBody::Render(std::span<const pipeline::Event> events, int64_t first,
                                    const platform::Time& sentAt) {
  entries_.resize(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string& entry = entries_[i];
    const int64_t k = first + static_cast<int64_t>(i) - keptAt_;
    if (k >= 0 && k < static_cast<int64_t>(kept_.size()) &&
        !kept_[static_cast<std::size_t>(k)].empty()) {
      // An entry is never empty: this one was kept for this very place.
      std::string& kept = kept_[static_cast<std::size_t>(k)];
      entry.swap(kept);
      kept.clear();
    } else {
      entry.clear();
      AppendEntry(entry, events[i]);
    }
  }
  sentAt_.clear();
  platform::AppendRFC3339(sentAt_, sentAt);
  // An RFC 3339 text needs no escaping, and the rest is known: the body's
  // size is worked out first and every piece copied into one growth.
  assert(platform::json::IsPlain(sentAt_));
  std::size_t size = head_.size() + sentAt_.size() + sizeof "\"\",\"events\":[]}";
  for (const std::string& e : entries_) size += e.size() + 1;
  body_.resize_and_overwrite(size, [&](char* p, std::size_t) {
    auto put = [&p](std::string_view piece) { p = std::copy(piece.begin(), piece.end(), p); };
    char* const start = p;
    put(head_);
    *p++ = '"';
    put(sentAt_);
    put("\",\"events\":[");
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) *p++ = ',';
      put(entries_[i]);
    }
    put("]}");
    return static_cast<std::size_t>(p - start);
  });
  return body_;
}

void PostBody::Keep(int64_t at) {
  kept_.swap(entries_);
  keptAt_ = at;
}

}  // namespace agent::run
