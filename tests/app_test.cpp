#include <gtest/gtest.h>

#include <chrono>

#include "cmd/agent/render.h"

namespace agent::app {
namespace {

using namespace std::chrono;

pipeline::Event Sample(nanoseconds sinceEpoch) {
  pipeline::Event e;
  e.Type = "host.inventory";
  e.Severity = "informational";
  e.Time.instant = sys_time<nanoseconds>(sinceEpoch);
  e.Source = "inventory";
  e.Host = {"web-1", "i-<9>", "", "linux", std::map<std::string, std::string>{{"z", "1"}, {"a", "&"}}};
  e.Raw = pipeline::Raw{{"agent_component", platform::json::Value("inventory")}};
  e.RuleID = "never written";
  return e;
}

constexpr auto kAt = seconds(1700000000) + nanoseconds(120000000);  // 2023-11-14T22:13:20.12Z

TEST(Render, LocalLineKeepsTheFractionAndHasNoSource) {
  std::string out;
  AppendLocalLine(out, Sample(kAt));
  EXPECT_EQ(out,
            R"({"host":{"Hostname":"web-1","InstanceID":"i-\u003c9\u003e","PublicIP":"","OS":"linux",)"
            R"("Labels":{"a":"\u0026","z":"1"}},"raw":{"agent_component":"inventory"},)"
            R"("severity":"informational","time":"2023-11-14T22:13:20.12Z","type":"host.inventory"})");
}

TEST(Render, EntryCutsTheTimeToWholeSecondsAndAddsSource) {
  std::string out;
  AppendEntry(out, Sample(kAt + nanoseconds(879999999)));  // .999999999 is cut, not rounded
  EXPECT_EQ(out,
            R"({"host":{"Hostname":"web-1","InstanceID":"i-\u003c9\u003e","PublicIP":"","OS":"linux",)"
            R"("Labels":{"a":"\u0026","z":"1"}},"raw":{"agent_component":"inventory"},)"
            R"("severity":"informational","source":"inventory","time":"2023-11-14T22:13:20Z",)"
            R"("type":"host.inventory"})");
}

TEST(Render, AbsentLabelsAndRawAreNull) {
  pipeline::Event e = Sample(seconds(0));
  e.Host.Labels.reset();
  e.Raw.reset();
  std::string out;
  AppendLocalLine(out, e);
  EXPECT_NE(out.find(R"("Labels":null})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("raw":null,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("time":"1970-01-01T00:00:00Z")"), std::string::npos) << out;
}

}  // namespace
}  // namespace agent::app
