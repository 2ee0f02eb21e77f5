#pragma once
// Wall-clock instants and their RFC 3339 renderings.

#include <chrono>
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

// The current instant in UTC.
Time NowUTC();
// The current instant in the local zone, with its offset.
Time NowLocal();

// 2006-01-02T15:04:05.999999999Z07:00: the fraction to nanoseconds with its
// trailing zeros dropped, none when it is zero; "Z" for a zero offset.
std::string FormatRFC3339Nano(const Time& t);
// 2006-01-02T15:04:05Z07:00: whole seconds, the fraction cut off.
std::string FormatRFC3339(const Time& t);
// The same renderings appended to a buffer, for hot paths.
void AppendRFC3339Nano(std::string& out, const Time& t);
void AppendRFC3339(std::string& out, const Time& t);

}  // namespace agent::platform
