#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "cmd/agent/agent.h"
#include "internal/agent/pipeline/ring.h"
#include "internal/agent/run/flush.h"
#include "tests/support/support.h"

namespace agent::cmd {
namespace {

using std::chrono::seconds;

// The wiring hands the client an events path and a time limit that are
// always set: an unset one in the file means the configuration's default.
TEST(Wiring, ClientGetsTheConfiguredPathAndLimitOrTheirDefaults) {
  testing::TempDir dir;
  const std::string cred = dir.Write("agent.cred", R"({"agent_id":"a1","token":"T"})");
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const platform::Logger log(devnull);
  struct Case {
    std::string why;
    std::string eventsPath;
    int64_t timeoutSec;
    std::string wantPath;
    std::chrono::nanoseconds wantLimit;
  };
  const Case cases[] = {
      {"configured", "/custom/events", 3, "/custom/events", seconds(3)},
      {"unset", "", 0, "/v1/agent/events", seconds(10)},
      {"a negative limit is unset too", "/e", -5, "/e", seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    config::Config cfg = config::Default();
    cfg.API.BaseURL = "http://127.0.0.1:9";
    cfg.API.EventsPath = c.eventsPath;
    cfg.API.TimeoutSec = c.timeoutSec;
    const run::Backend backend = WireBackend(cred, cfg, log);
    EXPECT_EQ(backend.agentID, "a1");
    ASSERT_NE(backend.client, nullptr);
    EXPECT_EQ(backend.client->EventsPath, c.wantPath);
    EXPECT_EQ(backend.client->TimeLimit(), c.wantLimit);
  }
  ::close(devnull);
}

// Without a base URL or a usable credential, events are printed: no
// client, and no post for the watchdog to wait for.
TEST(Wiring, NoClientWithoutBaseURLOrCredential) {
  testing::TempDir dir;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const platform::Logger log(devnull);
  const struct {
    const char* why;
    std::string baseURL;
    std::string cred;
  } cases[] = {
      {"no base URL", "", dir.Write("a.cred", R"({"agent_id":"a1","token":"T"})")},
      {"no credential file", "http://127.0.0.1:9", dir.Path() + "/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    config::Config cfg = config::Default();
    cfg.API.BaseURL = c.baseURL;
    run::Backend backend = WireBackend(c.cred, cfg, log);
    EXPECT_EQ(backend.client, nullptr);
    const run::Flusher flush(log, pipeline::NewRing(1), 1, std::move(backend));
    EXPECT_EQ(flush.PostLimit(), std::chrono::nanoseconds::zero());
  }
  ::close(devnull);
}

}  // namespace
}  // namespace agent::cmd
