#pragma once
// The event record: the common currency between event sources, the ring of
// pending events and the output forms.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/value.h"
#include "internal/platform/os/clock.h"

namespace agent::pipeline {

using Severity = std::string;
inline const Severity kInformational = "informational";

// A typed value that an event points at.
struct Observable {
  std::string Type;
  std::string Value;
  bool operator==(const Observable&) const = default;
};

// Who or what caused an event.
struct Actor {
  std::string User;
  std::string Email;
  std::string IP;
  std::string Session;
  int64_t PID = 0;
  std::string Exe;
  bool operator==(const Actor&) const = default;
};

// The host an event is about.
struct HostInfo {
  std::string Hostname;
  std::string InstanceID;
  std::string PublicIP;
  std::string OS;
  // Absent (nullopt) is written as null; an empty map as {}.
  std::optional<std::map<std::string, std::string>> Labels;
  bool operator==(const HostInfo&) const = default;
};

using Raw = std::map<std::string, platform::json::Value>;

struct Event {
  std::string ID;
  std::string Type;
  pipeline::Severity Severity;
  platform::Time Time;
  std::string Source;
  HostInfo Host;
  std::string RuleID;
  std::vector<std::string> MITRETactics;
  std::vector<std::string> MITRETechniques;
  std::optional<pipeline::Actor> Actor;
  std::vector<Observable> Observables;
  // Absent (nullopt) is written as null.
  std::optional<pipeline::Raw> Raw;
  bool operator==(const Event&) const = default;
};

}  // namespace agent::pipeline
