#pragma once
// The configuration record: every setting of the agent, with its defaults.
// Built once at start-up (Default, or LoadFile over the defaults), then
// only read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/base/error.h"

namespace agent::config {

using Profile = std::string;  // "full", "standard" or "thin"
inline const Profile kProfileThin = "thin";

// The most a configuration file may hold. Real ones hold a few kilobytes;
// a larger one is a mistake (a wrong path, a device), and decoding YAML
// costs some hundreds of bytes of memory for every byte of the file.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

struct APIConfig {
  std::string BaseURL;
  std::string EventsPath;
  std::string CommandsPath;
  int64_t CommandWaitSec = 0;
  int64_t TimeoutSec = 0;
  bool operator==(const APIConfig&) const = default;
};

struct WebhookConfig {
  std::string URL;
  std::string Secret;
  std::string EnrollTokenFile;
  bool operator==(const WebhookConfig&) const = default;
};

struct HostConfig {
  std::map<std::string, std::string> Labels;
  std::string InstanceID;
  bool operator==(const HostConfig&) const = default;
};

struct PipelineConfig {
  int64_t RingMaxEvents = 0;
  int64_t BatchMaxEvents = 0;
  int64_t BatchFlushSec = 0;
  int64_t DedupWindowSec = 0;
  bool operator==(const PipelineConfig&) const = default;
};

struct CommandsConfig {
  bool Enabled = false;
  std::vector<std::string> DenyProcessNames;
  std::vector<std::string> Executors;
  bool operator==(const CommandsConfig&) const = default;
};

struct LimitsConfig {
  std::string MemorySoftLimit;  // key "memory_soft_limit", such as "40MiB"
  bool operator==(const LimitsConfig&) const = default;
};

struct TLSConfig {
  std::string PinSHA256;
  bool InsecureSkipVerify = false;
  bool operator==(const TLSConfig&) const = default;
};

struct UpdateConfig {
  bool Enabled = false;
  std::string RepoBase;
  std::string CheckInterval;
  std::string Channel;
  bool operator==(const UpdateConfig&) const = default;
};

struct Config {
  APIConfig API;
  WebhookConfig Webhook;
  HostConfig Host;
  config::Profile Profile;
  PipelineConfig Pipeline;
  CommandsConfig Commands;
  LimitsConfig Limits;
  TLSConfig TLS;
  UpdateConfig Update;

  // Empty when the record is acceptable: a base URL is set, one line of
  // valid UTF-8 ("agent config: api.base_url holds a control character at
  // byte N", "... is not valid UTF-8 at byte N", N counted from 0), and the
  // profile is empty, "full", "standard" or "thin".
  platform::Error Validate() const;
  bool operator==(const Config&) const = default;
};

// The record of defaults.
Config Default();

// Reads `path`, lays it over the defaults (JSON when the extension is
// ".json" in any case, YAML otherwise) and validates the result. The record
// is returned in every case; the error is empty on success.
std::pair<Config, platform::Error> LoadFile(const std::string& path);

}  // namespace agent::config
