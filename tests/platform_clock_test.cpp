// RFC 3339 renderings of instants, and the clocks themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/os/clock.h"

namespace agent::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Time At(int64_t unixSeconds, int64_t nanos = 0, int32_t offset = 0) {
  using Instant = std::chrono::sys_time<nanoseconds>;
  return {Instant(seconds(unixSeconds) + nanoseconds(nanos)), offset};
}

Time AtNanos(int64_t unixNanos, int32_t offset = 0) {
  return {std::chrono::sys_time<nanoseconds>(nanoseconds(unixNanos)), offset};
}

constexpr int32_t kHour = 3600;

TEST(RFC3339, Renderings) {
  const struct {
    const char* what;
    Time t;
    const char* nano;
    const char* whole;
  } cases[] = {
      {"epoch", At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"half a second", At(1, 500'000'000), "1970-01-01T00:00:01.5Z", "1970-01-01T00:00:01Z"},
      {"all nine digits", At(1136239445, 123'456'789), "2006-01-02T22:04:05.123456789Z",
       "2006-01-02T22:04:05Z"},
      {"one nanosecond keeps its leading zeros", At(0, 1), "1970-01-01T00:00:00.000000001Z",
       "1970-01-01T00:00:00Z"},
      {"trailing zeros dropped", At(0, 120'000'000), "1970-01-01T00:00:00.12Z",
       "1970-01-01T00:00:00Z"},
      {"zeros inside the fraction stay", At(0, 102'030'000), "1970-01-01T00:00:00.10203Z",
       "1970-01-01T00:00:00Z"},
      {"fraction cut off, never rounded up", At(59, 999'999'999), "1970-01-01T00:00:59.999999999Z",
       "1970-01-01T00:00:59Z"},
      {"one nanosecond before the epoch", AtNanos(-1), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z"},
      {"a second and a half before the epoch", AtNanos(-1'500'000'000), "1969-12-31T23:59:58.5Z",
       "1969-12-31T23:59:58Z"},
      {"a whole second before the epoch", At(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"after 1900-02-28, not a leap day", At(-2203891200), "1900-03-01T00:00:00Z",
       "1900-03-01T00:00:00Z"},
      {"leap day of 2000", At(951868799), "2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z"},
      {"2100 is not a leap year", At(4107542400), "2100-03-01T00:00:00Z", "2100-03-01T00:00:00Z"},
      {"negative offset moves the wall clock back", At(1136239445, 999'999'999, -7 * kHour),
       "2006-01-02T15:04:05.999999999-07:00", "2006-01-02T15:04:05-07:00"},
      {"positive offset with minutes", At(0, 0, 5 * kHour + 30 * 60), "1970-01-01T05:30:00+05:30",
       "1970-01-01T05:30:00+05:30"},
      {"negative offset with minutes crosses the date", At(0, 0, -(3 * kHour + 30 * 60)),
       "1969-12-31T20:30:00-03:30", "1969-12-31T20:30:00-03:30"},
      {"offset crosses the year", At(1735687800, 0, 14 * kHour), "2025-01-01T13:30:00+14:00",
       "2025-01-01T13:30:00+14:00"},
      {"offset with seconds shows whole minutes", At(0, 0, 17 * 60 + 30),
       "1970-01-01T00:17:30+00:17", "1970-01-01T00:17:30+00:17"},
      {"the furthest writable offset east", At(0, 0, 24 * kHour - 1), "1970-01-01T23:59:59+23:59",
       "1970-01-01T23:59:59+23:59"},
      {"the furthest writable offset west", At(0, 0, -(24 * kHour - 1)),
       "1969-12-31T00:00:01-23:59", "1969-12-31T00:00:01-23:59"},
      // RFC 3339 has no hour 24: the instant in UTC, local offset unstated.
      {"24 hours west is written in UTC", At(1136239445, 5, -24 * kHour),
       "2006-01-02T22:04:05.000000005-00:00", "2006-01-02T22:04:05-00:00"},
      {"24 hours east is written in UTC", At(1136239445, 0, 24 * kHour),
       "2006-01-02T22:04:05-00:00", "2006-01-02T22:04:05-00:00"},
      {"24:30 east is written in UTC", At(0, 0, 24 * kHour + 30 * 60), "1970-01-01T00:00:00-00:00",
       "1970-01-01T00:00:00-00:00"},
      {"the largest offset", At(0, 0, std::numeric_limits<int32_t>::max()),
       "1970-01-01T00:00:00-00:00", "1970-01-01T00:00:00-00:00"},
      {"the smallest offset at the latest instant",
       AtNanos(std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::min()),
       "2262-04-11T23:47:16.854775807-00:00", "2262-04-11T23:47:16-00:00"},
      {"earliest instant", AtNanos(std::numeric_limits<int64_t>::min()),
       "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {"latest instant", AtNanos(std::numeric_limits<int64_t>::max()),
       "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {"latest instant east of UTC does not overflow",
       AtNanos(std::numeric_limits<int64_t>::max(), 14 * kHour),
       "2262-04-12T13:47:16.854775807+14:00", "2262-04-12T13:47:16+14:00"},
      {"earliest instant west of UTC", AtNanos(std::numeric_limits<int64_t>::min(), -12 * kHour),
       "1677-09-20T12:12:43.145224192-12:00", "1677-09-20T12:12:43-12:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    // The signal-safe writer gives the same text, within its stated room.
    char text[kRFC3339NanoBytes + 1];
    text[kRFC3339NanoBytes] = '#';
    EXPECT_EQ(std::string(text, WriteRFC3339Nano(text, c.t)), c.nano);
    EXPECT_EQ(text[kRFC3339NanoBytes], '#');
  }
}

TEST(RFC3339, AppendKeepsWhatIsThere) {
  std::string out = "t=";
  AppendRFC3339Nano(out, At(0, 5));
  out += ' ';
  AppendRFC3339(out, At(0, 5));
  EXPECT_EQ(out, "t=1970-01-01T00:00:00.000000005Z 1970-01-01T00:00:00Z");
}

// The text written last is kept for the next record, its seconds rewritten
// within the same wall minute: it must never outlive a change of minute, or
// of offset, nor stand in for a nanosecond rendering.
TEST(RFC3339, TheTextWrittenLastIsReusedOnlyWithinItsWallMinute) {
  struct Case {
    Time t;
    bool nanos;
    std::string want;
  };
  const Case cases[] = {
      {At(0), false, "1970-01-01T00:00:00Z"},
      {At(0, 5), true, "1970-01-01T00:00:00.000000005Z"},
      {At(1), false, "1970-01-01T00:00:01Z"},
      {At(0, 0, kHour), false, "1970-01-01T01:00:00+01:00"},
      {At(kHour), false, "1970-01-01T01:00:00Z"},
      {At(-1), false, "1969-12-31T23:59:59Z"},
      {At(-60), false, "1969-12-31T23:59:00Z"},
      {At(-59, 7), true, "1969-12-31T23:59:01.000000007Z"},
      {At(0), false, "1970-01-01T00:00:00Z"},
      {At(59), false, "1970-01-01T00:00:59Z"},
      {At(60), false, "1970-01-01T00:01:00Z"},
      {At(30), false, "1970-01-01T00:00:30Z"},
      {At(90), false, "1970-01-01T00:01:30Z"},
      {At(90 + kHour), false, "1970-01-01T01:01:30Z"},
      {At(91, 0, kHour), false, "1970-01-01T01:01:31+01:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.nanos ? FormatRFC3339Nano(c.t) : FormatRFC3339(c.t), c.want);
  }
}

// Sets TZ for the lifetime of the object and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The calendar arithmetic is done by hand for speed; <chrono>'s calendar is
// the reference, for every day across the whole nanosecond range.
TEST(RFC3339, CalendarMatchesChronoOnEveryDay) {
  using namespace std::chrono;
  char want[32];
  const auto first = floor<days>(sys_time<nanoseconds>::min()) + days(1);
  const auto last = floor<days>(sys_time<nanoseconds>::max()) - days(1);
  for (sys_days day = first; day <= last; day += days(1)) {
    const year_month_day ymd(day);
    const auto at = day + hours(23) + minutes(59) + seconds(58);
    std::snprintf(want, sizeof want, "%04d-%02u-%02uT23:59:58Z", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    const Time t{time_point_cast<nanoseconds>(at), 0};
    ASSERT_EQ(FormatRFC3339(t), want);
  }
}

TEST(Clock, NowUTCIsTheSystemClockWithoutOffset) {
  const auto before = std::chrono::system_clock::now();
  const Time t = NowUTC();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(t.offsetSeconds, 0);
  EXPECT_GE(t.instant, before);
  EXPECT_LE(t.instant, after);
}

TEST(Clock, NowLocalCarriesTheZoneOffset) {
  const struct {
    const char* tz;
    int32_t offset;
  } cases[] = {
      {"UTC0", 0},
      {"IST-05:30", 5 * kHour + 30 * 60},  // POSIX signs are west-positive
      {"NST+03:30", -(3 * kHour + 30 * 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ zone(c.tz);
    const auto before = std::chrono::system_clock::now();
    const Time t = NowLocal();
    EXPECT_EQ(t.offsetSeconds, c.offset);
    EXPECT_GE(t.instant, before);  // the instant itself stays UTC
    EXPECT_LE(t.instant, std::chrono::system_clock::now());
  }
}

// A crash record takes the offset learnt last, on whichever thread logged.
TEST(Clock, TheOffsetLearntLastIsSeenFromEveryThread) {
  for (const auto& [tz, offset] : {std::pair{"IST-05:30", 5 * kHour + 30 * 60},
                                   std::pair{"NST+03:30", -(3 * kHour + 30 * 60)}}) {
    SCOPED_TRACE(tz);
    ScopedTZ zone(tz);
    std::thread([] { (void)NowLocal(); }).join();
    EXPECT_EQ(LastLocalOffset(), offset);
  }
}

// The offset that localtime_r gives for `at`.
int32_t LibraryOffset(std::time_t at) {
  std::tm local{};
  EXPECT_NE(::localtime_r(&at, &local), nullptr);
  return static_cast<int32_t>(local.tm_gmtoff);
}

// The offset is kept from one call to the next, so it is checked where it
// changes: each zone's two changes of 2026 (found hour by hour), every
// second of the three hours either side, forwards, backwards and in
// strides that land at every phase of what is kept, against localtime_r.
// POSIX rules, so that no zone file is needed.
TEST(Clock, LocalOffsetIsRightAcrossEveryChangeOfTheZone) {
  constexpr int64_t k2026 = 1767225600;  // 2026-01-01T00:00:00Z
  constexpr int64_t kYear = int64_t{365} * 24 * kHour;
  constexpr int64_t kAround = int64_t{3} * kHour;
  for (const char* tz : {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                         "AEST-10AEDT,M10.1.0,M4.1.0/3", "LHST-10:30LHDT-11,M10.1.0,M4.1.0"}) {
    SCOPED_TRACE(tz);
    ScopedTZ zone(tz);
    std::vector<int64_t> changes;
    for (int64_t t = k2026; t < k2026 + kYear; t += kHour) {
      if (LibraryOffset(t) != LibraryOffset(t + kHour)) changes.push_back(t);
    }
    ASSERT_EQ(changes.size(), 2U);
    for (const int64_t change : changes) {
      for (const int64_t stride : {1, -1, 7, -7, 59, 61, -61, 3599}) {
        SCOPED_TRACE(stride);
        const int64_t first = stride > 0 ? change - kAround : change + kHour + kAround;
        // The library's answers first, so that its calls come between none
        // of ours.
        std::vector<std::pair<int64_t, int32_t>> want;
        for (int64_t t = first; t >= change - kAround && t <= change + kHour + kAround;
             t += stride) {
          want.emplace_back(t, LibraryOffset(t));
        }
        for (const auto& [t, offset] : want) {
          const Time got = LocalAt(std::chrono::sys_seconds(seconds(t)) + nanoseconds(999));
          ASSERT_EQ(got.offsetSeconds, offset) << "at " << t;
        }
      }
    }
  }
}

// A zone of more than 23:59 (the C library takes TZ=XYZ+25 as 24 hours
// west) renders as the same instant in UTC with "-00:00", every time.
TEST(Clock, LocalZonesBeyondTheWritableOffsetsRenderInUTC) {
  for (const char* tz : {"XYZ+25", "XYZ-25", "XYZ+24", "XYZ-24:30"}) {
    SCOPED_TRACE(tz);
    ScopedTZ zone(tz);
    const Time t = NowLocal();
    EXPECT_GE(std::abs(t.offsetSeconds), 24 * kHour);
    std::string utc = FormatRFC3339Nano({t.instant, 0});
    ASSERT_TRUE(utc.ends_with("Z"));
    utc.pop_back();
    EXPECT_EQ(FormatRFC3339Nano(t), utc + "-00:00");
    EXPECT_TRUE(FormatRFC3339(t).ends_with("-00:00"));
  }
}

}  // namespace
}  // namespace agent::platform
