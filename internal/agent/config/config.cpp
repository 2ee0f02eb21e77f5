#include "internal/agent/config/config.h"

#include "internal/platform/base/one_line.h"
#include "internal/platform/base/quote.h"

namespace agent::config {

Config Default() {
  Config cfg;
  cfg.API = {
      .BaseURL = "",
      .EventsPath = "/v1/agent/events",
      .CommandsPath = "/v1/agent/commands",
      .CommandWaitSec = 25,
      .TimeoutSec = 10,
  };
  cfg.Webhook = {
      .URL = "",
      .Secret = "",
      .EnrollTokenFile = "/etc/halvorne/enroll.token",
  };
  cfg.Host = {.Labels = {}, .InstanceID = ""};
  cfg.Profile = kProfileThin;
  cfg.Pipeline = {
      .RingMaxEvents = 4096,
      .BatchMaxEvents = 50,
      .BatchFlushSec = 5,
      .DedupWindowSec = 60,
  };
  cfg.Commands = {
      .Enabled = false,
      .DenyProcessNames = {"systemd", "sshd", "halvorne"},
      .Executors = {"host.kill_process"},
  };
  cfg.Limits = {.MemorySoftLimit = "40MiB"};
  cfg.TLS = {.PinSHA256 = "", .InsecureSkipVerify = false};
  cfg.Update = {
      .Enabled = false,
      .RepoBase = "https://updates.halvorne.example/agent",
      .CheckInterval = "1h",
      .Channel = "stable",
  };
  return cfg;
}

namespace {
bool KnownProfile(const Profile& p) {
  return p.empty() || p == "full" || p == "standard" || p == kProfileThin;
}

// The base URL is shown in the service manager's status line, whose lines
// are assignments of their own, and is handed to libcurl as a C string,
// which ends at a NUL: a value that is not one line of UTF-8 is refused
// rather than mended. The value itself is not quoted, as it may hold a
// password; the offset finds the byte.
platform::Error CheckOneLine(std::string_view key, std::string_view value) {
  const auto fault = platform::FirstLineFault(value);
  if (!fault) return {};
  return platform::Error("agent config: " + std::string(key) + " " +
                         platform::DescribeLineFault(*fault));
}
}  // namespace

platform::Error Config::Validate() const {
  if (API.BaseURL.empty()) return platform::Error("agent config: api.base_url is required");
  if (auto err = CheckOneLine("api.base_url", API.BaseURL)) return err;
  if (!KnownProfile(Profile)) {
    return platform::Error("agent config: unknown profile " + platform::Quote(Profile));
  }
  return {};
}

}  // namespace agent::config
