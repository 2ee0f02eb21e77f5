#include "internal/agent/config/config.h"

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
}  // namespace

platform::Error Config::Validate() const {
  if (API.BaseURL.empty()) return platform::Error("agent config: api.base_url is required");
  if (!KnownProfile(Profile)) {
    return platform::Error("agent config: unknown profile " + platform::Quote(Profile));
  }
  return {};
}

}  // namespace agent::config
