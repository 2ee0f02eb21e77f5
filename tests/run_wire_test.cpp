// The wire form: the local print line, the entry of a batch, and the whole
// body of a post, byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/agent/run/wire.h"

namespace agent::run {
namespace {

using namespace std::chrono;

pipeline::Event Sample(nanoseconds sinceEpoch) {
  pipeline::Event e;
  e.Type = "host.inventory";
  e.Severity = "informational";
  e.Time.instant = sys_time<nanoseconds>(sinceEpoch);
  e.Source = "inventory";
  e.Host = {"web-1", "i-<9>", "", "linux",
            std::map<std::string, std::string>{{"z", "1"}, {"a", "&"}}};
  e.Raw = pipeline::Raw{{"agent_component", platform::json::Value("inventory")}};
  e.RuleID = "never written";
  return e;
}

constexpr auto kAt = seconds(1700000000) + nanoseconds(120000000);  // 2023-11-14T22:13:20.12Z

// The whole line, byte for byte, is the process tests' to check (they read
// it from the agent); what they cannot choose is the instant.
TEST(Wire, LocalLineKeepsTheFractionAndHasNoSource) {
  std::string out;
  AppendLocalLine(out, Sample(kAt));
  EXPECT_NE(out.find(R"("time":"2023-11-14T22:13:20.12Z")"), std::string::npos) << out;
  EXPECT_EQ(out.find("source"), std::string::npos) << out;
}

TEST(Wire, EntryCutsTheTimeToWholeSecondsAndAddsSource) {
  std::string out;
  AppendEntry(out, Sample(kAt + nanoseconds(879999999)));  // .999999999 is cut, not rounded
  EXPECT_EQ(
      out,
      R"({"host":{"Hostname":"web-1","InstanceID":"i-\u003c9\u003e","PublicIP":"","OS":"linux",)"
      R"("Labels":{"a":"\u0026","z":"1"}},"raw":{"agent_component":"inventory"},)"
      R"("severity":"informational","source":"inventory","time":"2023-11-14T22:13:20Z",)"
      R"("type":"host.inventory"})");
}

TEST(Wire, AbsentLabelsAndRawAreNull) {
  pipeline::Event e = Sample(seconds(0));
  e.Host.Labels.reset();
  e.Raw.reset();
  std::string out;
  AppendLocalLine(out, e);
  EXPECT_NE(out.find(R"("Labels":null})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("raw":null,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("time":"1970-01-01T00:00:00Z")"), std::string::npos) << out;
}

// A bare event of type `type`, and its entry: the entry's own bytes are
// the test above's.
pipeline::Event Typed(const std::string& type) {
  pipeline::Event e;
  e.Type = type;
  return e;
}

std::string EntryOf(const std::string& type) {
  return R"({"host":{"Hostname":"","InstanceID":"","PublicIP":"","OS":"","Labels":null},)"
         R"("raw":null,"severity":"","source":"","time":"1970-01-01T00:00:00Z","type":")" +
         type + R"("})";
}

std::vector<pipeline::Event> TypedAll(const std::vector<std::string>& types) {
  std::vector<pipeline::Event> events;
  for (const auto& t : types) events.push_back(Typed(t));
  return events;
}

// The body of a post, whole. A batch put back is kept by its places in the
// ring: where a later batch holds those places it is posted as it was
// rendered, whatever the events handed in then (here they differ on
// purpose, to show which bytes were taken).
TEST(Wire, PostBody) {
  struct Put {
    std::vector<std::string> types;  // rendered from place `first`,
    int64_t first;
    int64_t at;  // then put back at `at`; posted, when negative
  };
  struct Case {
    const char* name;
    std::string agentID;
    std::vector<Put> before;
    std::vector<std::string> types;  // the batch posted
    int64_t first;
    std::string want;
  };
  const std::string head = R"({"agent_id":"agt-1","sent_at":"2023-11-14T22:13:20Z","events":[)";
  const Case cases[] = {
      {"one event; sent_at in whole seconds", "agt-1", {}, {"a"}, 0, head + EntryOf("a") + "]}"},
      {"events in the order given",
       "agt-1",
       {},
       {"a", "b"},
       7,
       head + EntryOf("a") + "," + EntryOf("b") + "]}"},
      {"no events: an empty array", "agt-1", {}, {}, 0, head + "]}"},
      {"the agent id escaped as every string is",
       "a<b>&\"c\n",
       {},
       {"a"},
       0,
       R"({"agent_id":"a\u003cb\u003e\u0026\"c\n","sent_at":"2023-11-14T22:13:20Z","events":[)" +
           EntryOf("a") + "]}"},
      {"a batch put back is posted as it was rendered",
       "agt-1",
       {{{"a", "b"}, 0, 2}},
       {"x", "y"},
       2,
       head + EntryOf("a") + "," + EntryOf("b") + "]}"},
      {"those that stayed rendered, then the kept ones, then the new",
       "agt-1",
       {{{"a", "b"}, 0, 5}},
       {"s", "a2", "b2", "n"},
       5 - 1,
       head + EntryOf("s") + "," + EntryOf("a") + "," + EntryOf("b") + "," + EntryOf("n") + "]}"},
      {"the rest of a batch put back, later",
       "agt-1",
       {{{"a", "b", "c"}, 0, 5}, {{"x"}, 5, -1}},
       {"b2", "c2"},
       6,
       head + EntryOf("b") + "," + EntryOf("c") + "]}"},
      {"a kept entry is taken once",
       "agt-1",
       {{{"a"}, 0, 1}, {{"x"}, 1, -1}},
       {"y"},
       1,
       head + EntryOf("y") + "]}"},
      {"only the last batch put back is kept",
       "agt-1",
       {{{"a"}, 0, 1}, {{"b"}, 2, 3}},
       {"x"},
       1,
       head + EntryOf("x") + "]}"},
  };
  const platform::Time sentAt{sys_time<nanoseconds>(kAt), 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostBody body(c.agentID);
    for (const Put& put : c.before) {
      (void)body.Render(TypedAll(put.types), put.first, sentAt);
      if (put.at >= 0) body.Keep(put.at);
    }
    EXPECT_EQ(body.Render(TypedAll(c.types), c.first, sentAt), c.want);
  }
}

}  // namespace
}  // namespace agent::run
