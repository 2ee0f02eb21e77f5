/*
 * Checks two pure calculations of the run loop against tables of rows: the one-line status text
 * built from a target, the last flush and the event counts, and the watchdog plan built from a
 * given period, a post's time limit and the flush period. Each row carries its inputs and the
 * exact result wanted, and SCOPED_TRACE puts the row's reason into a failure. The watchdog rows
 * are also held to a general inequality, so a new row is checked against the rule as well as
 * against its own numbers. The tests share no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/agent/run/status.h"
#include "internal/agent/run/watchdog.h"

namespace agent::run {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(Status, Text) {
  platform::Time at;
  // The instant carries a fraction of a second on purpose: the expected text ends at whole
  // seconds, so 02:00:00.123456789 must print as 02:00:00Z.
  at.instant = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours(2) +
               std::chrono::nanoseconds(123456789);
  const std::string when = "2026-12-17T02:00:00Z";
  // The two-byte character starts at the last byte the limit allows, so a cut at exactly
  // kMaxStatusErrorBytes would keep only its first half. The row using this expects the cut one
  // byte earlier, with the 'e's alone left.
  const std::string multibyte = std::string(kMaxStatusErrorBytes - 1, 'e') + "\xc3\xa9" + "tail";
  const EventCounts one{.made = 1, .pending = 1};
  struct Case {
    std::string why;
    std::string target;
    // The rows fill this by position, so the order of its fields matters: the second flag chooses
    // between "ok" and "failed", and the last one, left out of most rows, turns "failed" into
    // "refused".
    LastFlush last;
    // The lost count appears in the text only when `ended` is set, and then even if it is zero.
    EventCounts counts;
    std::string want;
  };
  // An empty target selects the printing wording. Control characters, in the message or the
  // target, become spaces, and bytes that are not valid UTF-8 become U+FFFD, so neither can start
  // a second line such as WATCHDOG_USEC=1.
  const Case cases[] = {
      {"printing, nothing flushed yet",
       "",
       {},
       one,
       "printing locally; 0 delivered, 0 dropped, 1 pending"},
      {"printing",
       "",
       {true, true, at, 1, ""},
       {.made = 1, .delivered = 1},
       "printing locally; last printed at " + when +
           " (1 event); 1 delivered, 0 dropped, 0 pending"},
      {"posting, no post yet",
       "https://b.example",
       {},
       one,
       "posting to https://b.example; no post yet; 0 delivered, 0 dropped, 1 pending"},
      {"posted",
       "https://b.example",
       {true, true, at, 3, ""},
       {.made = 3, .delivered = 3},
       "posting to https://b.example; last post ok at " + when +
           " (3 events); 3 delivered, 0 dropped, 0 pending"},
      {"failed: one line, whatever the message holds",
       "https://b.example",
       {true, false, at, 2, "emit: post events: status 500\nSTATUS=x\x7f"},
       {.made = 2, .pending = 2},
       "posting to https://b.example; last post failed at " + when +
           " (2 events): emit: post events: status 500 STATUS=x ; 0 delivered, 0 dropped, 2 "
           "pending"},
      {"failed: a long message cut before a character it would split",
       "https://b.example",
       {true, false, at, 1, multibyte},
       one,
       "posting to https://b.example; last post failed at " + when + " (1 event): " +
           std::string(kMaxStatusErrorBytes - 1, 'e') + "; 0 delivered, 0 dropped, 1 pending"},
      {"the whole line is one line of UTF-8, the target too",
       "https://b.example\nWATCHDOG_USEC=1\x1b[2J\xff",
       {true, false, at, 1, "no\xc2\x9bpe\xc3"},
       one,
       "posting to https://b.example WATCHDOG_USEC=1 [2J\xef\xbf\xbd; last post failed at " + when +
           " (1 event): no pe\xef\xbf\xbd; 0 delivered, 0 dropped, 1 pending"},
      {"thousands set apart, every count in its place",
       "https://b.example",
       {true, true, at, 50, ""},
       {.made = 1001235566, .delivered = 1000001204, .dropped = 1233363, .pending = 999},
       "posting to https://b.example; last post ok at " + when +
           " (50 events); 1,000,001,204 delivered, 1,233,363 dropped, 999 pending"},
      {"final: the lost shown, even when none",
       "https://b.example",
       {true, true, at, 1, ""},
       {.made = 1, .delivered = 1, .ended = true},
       "posting to https://b.example; last post ok at " + when +
           " (1 event); 1 delivered, 0 dropped, 0 lost, 0 pending"},
      {"refused by the agent's own rules: it says so, as no later flush will post",
       "https://b.example",
       {true, false, at, 1, "emit: post events: no host in request URL", true},
       one,
       "posting to https://b.example; last post refused at " + when +
           " (1 event): emit: post events: no host in request URL; 0 delivered, 0 dropped, 1 "
           "pending"},
      {"final, after a failed post",
       "https://b.example",
       {true, false, at, 50, "emit: post events: status 503"},
       {.made = 1120, .delivered = 1000, .dropped = 10, .lost = 110, .ended = true},
       "posting to https://b.example; last post failed at " + when +
           " (50 events): emit: post events: status 503; 1,000 delivered, 10 dropped, 110 lost, "
           "0 pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(AddsUp(c.counts));  // the rows are counts the agent can have
    EXPECT_EQ(StatusText(c.target, c.last, c.counts), c.want);
  }
}

TEST(Watchdog, Plan) {
  struct Case {
    std::string why;
    // A zero postLimit stands for printing locally, where no post has to fit into the period.
    seconds given, postLimit, flushPeriod;
    WatchdogPlan want;
  };
  // Half the period must hold a wake-up, a post and the margin. With 36 s, half is 18 s; less the
  // 10 s post and 5 s of margin, 3 s remain, too few for the 5 s flush period but enough for a
  // ticker. With 31 s only half a second would remain, so the period is raised to 2 * (5 + 10 + 5)
  // = 40 s.
  const Case cases[] = {
      {"off", seconds(0), seconds(10), seconds(5), {}},
      {"the unit's 60 s with the defaults: the flush wakes the loop often enough",
       seconds(60),
       seconds(10),
       seconds(5),
       {seconds(60), false, {}}},
      {"just enough for the flush period",
       seconds(40),
       seconds(10),
       seconds(5),
       {seconds(40), false, {}}},
      {"room for a ticker of its own, not for the flush period",
       seconds(36),
       seconds(10),
       seconds(5),
       {seconds(36), false, seconds(3)}},
      {"a long flush period: a ticker of its own",
       seconds(60),
       seconds(10),
       seconds(300),
       {seconds(60), false, seconds(15)}},
      {"too short for one post: raised, the flush ticker suffices",
       seconds(30),
       seconds(10),
       seconds(5),
       {seconds(40), true, {}}},
      {"too short, long flush period: raised, with a ticker",
       seconds(10),
       seconds(10),
       seconds(300),
       {seconds(60), true, seconds(15)}},
      {"a ticker would be shorter than a second: raised",
       seconds(31),
       seconds(10),
       seconds(5),
       {seconds(40), true, {}}},
      {"printing locally: no post to wait for",
       seconds(20),
       seconds(0),
       seconds(5),
       {seconds(20), false, {}}},
      {"printing locally, too short", seconds(4), seconds(0), seconds(5), {seconds(20), true, {}}},
      {"api.timeout_sec of an hour",
       seconds(60),
       seconds(3600),
       seconds(5),
       {seconds(2 * (3605 + 5)), true, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const WatchdogPlan plan = PlanWatchdog(c.given, c.postLimit, c.flushPeriod);
    EXPECT_EQ(plan.period, c.want.period);
    EXPECT_EQ(plan.raised, c.want.raised);
    // A zero tick, the {} in the rows, means that the flush ticker alone wakes the loop.
    EXPECT_EQ(plan.tick, c.want.tick);
    // A watchdog that is off has no period to fit into: half of zero would fail the inequality
    // below.
    if (plan.period == microseconds::zero()) continue;
    // What the plan is for: a wake-up interval and the longest step fit in
    // half the period, and the watchdog is never lowered.
    const microseconds wake = plan.tick > microseconds::zero()
                                  ? std::min<microseconds>(plan.tick, c.flushPeriod)
                                  : microseconds(c.flushPeriod);
    // With a ticker of its own the loop wakes at the shorter of the two periods. For 60 s given
    // and a 300 s flush period, the wake-up is 15 s, and 15 + 10 plus the margin must stay within
    // 30 s.
    EXPECT_LE(wake + c.postLimit + kWatchdogMargin, plan.period / 2);
    EXPECT_GE(plan.period, c.given);
  }
}

}  // namespace
}  // namespace agent::run
