/*
 * Takes snapshots from inventories built in place and checks the resulting event: the fields that
 * are the same for each snapshot, and those copied from the record or read from the system.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>

#include "internal/agent/collect/inventory.h"

namespace agent::collect {
namespace {

TEST(Snapshot, FillsTheFixedTemplate) {
  const auto before = std::chrono::system_clock::now();
  const pipeline::Event e = Inventory{"", "i-42", std::nullopt}.Snapshot();
  EXPECT_EQ(e.Type, "host.inventory");
  EXPECT_EQ(e.Severity, "informational");
  EXPECT_EQ(e.Source, "inventory");
  EXPECT_EQ(e.Host.OS, "linux");
  EXPECT_EQ(e.Host.InstanceID, "i-42");
  EXPECT_TRUE(e.Host.PublicIP.empty());
  EXPECT_TRUE(e.ID.empty());
  EXPECT_TRUE(e.RuleID.empty());
  EXPECT_FALSE(e.Actor.has_value());
  EXPECT_TRUE(e.Observables.empty());
  EXPECT_EQ(e.Time.offsetSeconds, 0);  // UTC
  // Holds because the clock was read before the snapshot was taken; system_clock is not monotonic,
  // so a clock set back in between would fail it.
  EXPECT_GE(e.Time.instant, before);
  ASSERT_TRUE(e.Raw.has_value());
  const pipeline::Raw want{{"agent_component", platform::json::Value("inventory")}};
  EXPECT_EQ(*e.Raw, want);
  // Absent labels still give an empty map, written as {} and never as null.
  ASSERT_TRUE(e.Host.Labels.has_value());
  EXPECT_TRUE(e.Host.Labels->empty());
}

TEST(Snapshot, HostnameFromRecordOrOperatingSystem) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  // No hostname is given here, so the expected value is the node name that uname gave just above.
  EXPECT_EQ(Inventory{}.Snapshot().Host.Hostname, u.nodename);
  const Inventory named{"fixed-name", "", std::nullopt};
  EXPECT_EQ(named.Snapshot().Host.Hostname, "fixed-name");
}

TEST(Snapshot, CopiesLabels) {
  const std::map<std::string, std::string> labels{{"env", "prod"}, {"a", "b"}};
  Inventory inv{"h", "", labels};
  EXPECT_EQ(inv.Snapshot().Host.Labels, inv.Labels);
}

}  // namespace
}  // namespace agent::collect
