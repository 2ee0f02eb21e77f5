#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "cmd/agent/agent.h"
#include "cmd/agent/render.h"
#include "internal/platform/json_read.h"
#include "tests/support/http_server.h"

namespace agent::app {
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

TEST(Render, LocalLineKeepsTheFractionAndHasNoSource) {
  std::string out;
  AppendLocalLine(out, Sample(kAt));
  EXPECT_EQ(
      out,
      R"({"host":{"Hostname":"web-1","InstanceID":"i-\u003c9\u003e","PublicIP":"","OS":"linux",)"
      R"("Labels":{"a":"\u0026","z":"1"}},"raw":{"agent_component":"inventory"},)"
      R"("severity":"informational","time":"2023-11-14T22:13:20.12Z","type":"host.inventory"})");
}

TEST(Render, EntryCutsTheTimeToWholeSecondsAndAddsSource) {
  std::string out;
  AppendEntry(out, Sample(kAt + nanoseconds(879999999)));  // .999999999 is cut, not rounded
  EXPECT_EQ(
      out,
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

// The instance ids of the events of every batch the server received.
std::vector<std::vector<std::string>> PostedIDs(const testing::HTTPServer& server) {
  std::vector<std::vector<std::string>> batches;
  for (const auto& req : server.Requests()) {
    auto doc = platform::json::Parse(req.body);
    EXPECT_TRUE(doc.has_value()) << req.body;
    if (!doc) continue;
    std::vector<std::string> ids;
    for (const auto& member : doc->AsObject()) {
      if (member.key != "events") continue;
      for (const auto& event : member.value.AsArray()) {
        for (const auto& field : event.AsObject()) {
          if (field.key != "host") continue;
          for (const auto& h : field.value.AsObject()) {
            if (h.key == "InstanceID") ids.push_back(h.value.AsString());
          }
        }
      }
    }
    batches.push_back(std::move(ids));
  }
  return batches;
}

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back("e" + std::to_string(i));
  return ids;
}

class FlushTest : public ::testing::Test {
 protected:
  ~FlushTest() override { ::close(devnull_); }

  Agent MakeAgent(const std::string& url, int64_t batchMax) {
    config::Config cfg = config::Default();
    cfg.API.BaseURL = url;
    cfg.Pipeline.BatchMaxEvents = batchMax;
    Backend backend{"agent-1", emit::NewClient(url, "", "tok", std::chrono::seconds(5))};
    return Agent(log_, cfg, pipeline::NewRing(cfg.Pipeline.RingMaxEvents), std::move(backend));
  }

  void PushEvents(Agent& agent, int n) {
    for (int i = 0; i < n; ++i) {
      pipeline::Event e = Sample(seconds(i));
      e.Host.InstanceID = "e" + std::to_string(i);
      agent.Ring().Push(e);
    }
  }

  // The agent's log records are not under test here.
  int devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  platform::Logger log_{devnull_};
};

// A failed post puts its events behind those that stayed, so the next
// flush sends the newer ones first and then the oldest of the returned.
TEST_F(FlushTest, FailedBatchGoesBackBehindTheRest) {
  std::atomic<int> calls{0};
  testing::HTTPServer server([&](const testing::HTTPRequest&) {
    testing::HTTPReply reply;
    reply.status = calls++ == 0 ? 500 : 200;
    return reply;
  });
  Agent agent = MakeAgent(server.URL(), 50);
  PushEvents(agent, 70);

  agent.Flush(platform::Context::Background());
  EXPECT_EQ(agent.Ring().Len(), 70);
  agent.Flush(platform::Context::Background());
  agent.Flush(platform::Context::Background());
  EXPECT_EQ(agent.Ring().Len(), 0);

  std::vector<std::string> second = Range(50, 70);
  for (const auto& id : Range(0, 30)) second.push_back(id);
  const std::vector<std::vector<std::string>> want = {Range(0, 50), second, Range(30, 50)};
  EXPECT_EQ(PostedIDs(server), want);
}

TEST_F(FlushTest, CancelledPostKeepsTheEvents) {
  testing::HTTPServer server([](const testing::HTTPRequest&) { return testing::HTTPReply{}; });
  Agent agent = MakeAgent(server.URL(), 50);
  PushEvents(agent, 3);
  auto ctx = platform::Context::WithCancel();
  ctx.Cancel();
  agent.Flush(ctx);
  EXPECT_EQ(agent.Ring().Len(), 3);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FlushTest, NonPositiveBatchSizeTakesNothing) {
  testing::HTTPServer server([](const testing::HTTPRequest&) { return testing::HTTPReply{}; });
  for (int64_t batchMax : {0, -1}) {
    Agent agent = MakeAgent(server.URL(), batchMax);
    PushEvents(agent, 2);
    agent.Flush(platform::Context::Background());
    EXPECT_EQ(agent.Ring().Len(), 2);
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace agent::app
