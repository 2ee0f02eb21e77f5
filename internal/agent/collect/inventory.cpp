#include "internal/agent/collect/inventory.h"

#include <sys/utsname.h>

namespace agent::collect {

namespace {

// The kernel's node name, asked anew each time so a renamed host is
// reported under its new name; empty when the lookup fails.
std::string OSHostname() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

}  // namespace

pipeline::Event Inventory::Snapshot() const {
  pipeline::Event e;
  e.Type = "host.inventory";
  e.Severity = pipeline::kInformational;
  e.Time = platform::NowUTC();
  e.Source = "inventory";
  e.Host.Hostname = Hostname.empty() ? OSHostname() : Hostname;
  e.Host.InstanceID = InstanceID;
  e.Host.OS = "linux";
  e.Host.Labels = Labels.value_or(std::map<std::string, std::string>{});
  e.Raw = pipeline::Raw{{"agent_component", platform::json::Value("inventory")}};
  return e;
}

}  // namespace agent::collect
