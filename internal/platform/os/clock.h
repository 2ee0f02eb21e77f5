#pragma once
// Wall-clock instants and their RFC 3339 renderings; the one clamp that
// turns configured seconds into a duration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace agent::platform {

// An instant with nanosecond resolution and the offset of the zone it is
// expressed in (0 is UTC, written "Z").
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  int32_t offsetSeconds = 0;

  bool operator==(const Time&) const = default;
};

// The longest duration the agent arms (a timer's period, a request's time
// limit): a century. Nothing here lasts that long, and a century of
// nanoseconds added to any clock reading is far from overflow, where a
// longer one could wrap round to nothing.
inline constexpr std::chrono::seconds kLongestDuration{int64_t{100} * 365 * 24 * 3600};

// The longest single wait of a loop that re-checks its own deadline and
// context after every wake-up, so that such a loop looks at both at least
// once a minute whatever they are.
inline constexpr std::chrono::milliseconds kLongestPoll{60'000};

// `s` configured seconds as a duration: below zero is zero, beyond
// kLongestDuration is kLongestDuration.
std::chrono::nanoseconds ClampedSeconds(int64_t s);

// The current instant in UTC.
Time NowUTC();
// The current instant in the local zone, with its offset.
Time NowLocal();
// The instant `at` in the local zone, with the offset localtime_r gives
// for it (0 where it gives none). The offset is kept from one call to the
// next while it provably holds, so that a log record's time does not cost a
// full conversion; a zone that tzset() takes in is seen at once.
Time LocalAt(std::chrono::sys_time<std::chrono::nanoseconds> at);

// The offset LocalAt found last, on any thread (0 before its first call):
// the local zone's offset for a writer that cannot look it up, such as a
// signal handler, since localtime_r is not async-signal-safe. It is as old
// as the last record's time, and misses a change of offset since then.
// Async-signal-safe.
int32_t LastLocalOffset();

// 2006-01-02T15:04:05.999999999Z07:00: the fraction to nanoseconds with its
// trailing zeros dropped, none when it is zero; "Z" for a zero offset.
std::string FormatRFC3339Nano(const Time& t);
// 2006-01-02T15:04:05Z07:00: whole seconds, the fraction cut off.
std::string FormatRFC3339(const Time& t);
// The most bytes FormatRFC3339Nano gives for any Time: 19 for the date and
// the time of day (the year of a nanosecond instant has four digits), 10
// for the fraction, 6 for the offset.
inline constexpr std::size_t kRFC3339NanoBytes = 35;
// FormatRFC3339Nano's text written at `out`, which has room for
// kRFC3339NanoBytes; returns where it ends. Async-signal-safe: no
// allocation, no lock and no zone lookup (the offset is the one in `t`).
char* WriteRFC3339Nano(char* out, const Time& t);
// The same renderings appended to a buffer, for hot paths.
void AppendRFC3339Nano(std::string& out, const Time& t);
void AppendRFC3339(std::string& out, const Time& t);

}  // namespace agent::platform
