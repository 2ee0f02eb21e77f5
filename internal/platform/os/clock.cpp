#include "internal/platform/os/clock.h"

#include <algorithm>
#include <ctime>

namespace agent::platform {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Appends `v` (>= 0) in decimal, left-padded with zeros to `width` digits.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

void AppendYear(std::string& out, int year) {
  // A nanosecond instant lies between 1677 and 2262, so four digits always
  // do; the sign is handled only so that no year can come out wrong.
  if (year < 0) {
    out += '-';
    year = -year;
  }
  AppendPadded(out, year, 4);
}

// The wall-clock second of `t` in its own zone and the nanoseconds past it.
// Floor division throughout: an instant before 1970 still has a fraction in
// [0, 1s) after the preceding whole second.
struct Wall {
  sys_seconds second;
  int64_t nanos;
};

Wall WallOf(const Time& t) {
  // Plain integers, not chrono's floor: the second before the earliest
  // nanosecond instant has no nanosecond count, and chrono would compute one.
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t count = t.instant.time_since_epoch().count();
  int64_t whole = count / kPerSecond;
  int64_t nanos = count % kPerSecond;
  if (nanos < 0) {
    nanos += kPerSecond;
    --whole;
  }
  // The offset is added in seconds, so an instant near either end of the
  // nanosecond range cannot overflow either.
  return {sys_seconds(seconds(whole + t.offsetSeconds)), nanos};
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian), in plain
// integer arithmetic: this runs for every event and every log record, and
// the calendar types of <chrono> cost several times as much.
struct CivilDate {
  int64_t year;
  unsigned month, day;
};

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void AppendDateTime(std::string& out, sys_seconds wall) {
  constexpr int64_t kPerDay = 86400;
  const int64_t secs = wall.time_since_epoch().count();
  int64_t dayNumber = secs / kPerDay;
  int64_t inDay = secs % kPerDay;
  if (inDay < 0) {
    inDay += kPerDay;
    --dayNumber;
  }
  const CivilDate date = CivilFromDays(dayNumber);
  if (date.year < 0 || date.year > 9999) {
    AppendYear(out, static_cast<int>(date.year));
  } else {
    char year[4];
    Put2(year, static_cast<unsigned>(date.year / 100));
    Put2(year + 2, static_cast<unsigned>(date.year % 100));
    out.append(year, 4);
  }
  const auto clock = static_cast<unsigned>(inDay);
  char rest[15] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  Put2(rest + 1, date.month);
  Put2(rest + 4, date.day);
  Put2(rest + 7, clock / 3600);
  Put2(rest + 10, clock / 60 % 60);
  Put2(rest + 13, clock % 60);
  out.append(rest, sizeof rest);
}

void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  out += '.';
  AppendPadded(out, nanos, digits);
}

// Whole minutes of the offset, truncated toward zero: zones with a seconds
// part (old local mean times) cannot be written in this form.
void AppendOffset(std::string& out, int32_t offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  int64_t minutes = offsetSeconds / 60;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  AppendPadded(out, minutes / 60, 2);
  out += ':';
  AppendPadded(out, minutes % 60, 2);
}

// An offset is written in hours from 00 to 23 and minutes. The local time of
// a zone further out (a TZ such as XYZ+25) cannot be written with its
// offset, so the instant is written in UTC with the offset "-00:00", which
// says exactly that: the time in UTC is known, the local offset is not
// stated. The same instant is always written the same way.
constexpr int64_t kMaxOffsetMinutes = 23 * 60 + 59;

Time Writable(const Time& t) {
  const int64_t minutes = t.offsetSeconds / 60;
  if (minutes >= -kMaxOffsetMinutes && minutes <= kMaxOffsetMinutes) return t;
  return {t.instant, 0};
}

void AppendWritableOffset(std::string& out, const Time& t, const Time& shown) {
  if (shown.offsetSeconds != t.offsetSeconds) {
    out += "-00:00";
    return;
  }
  AppendOffset(out, t.offsetSeconds);
}

}  // namespace

nanoseconds ClampedSeconds(int64_t s) {
  return seconds(std::clamp(s, int64_t{0}, kLongestDuration.count()));
}

Time NowUTC() {
  return {std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()), 0};
}

Time NowLocal() {
  Time t = NowUTC();
  const std::time_t whole =
      std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t.instant));
  std::tm local{};
  if (::localtime_r(&whole, &local) != nullptr) {
    t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  }
  return t;
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  const Time shown = Writable(t);
  const Wall wall = WallOf(shown);
  AppendDateTime(out, wall.second);
  AppendFraction(out, wall.nanos);
  AppendWritableOffset(out, t, shown);
}

void AppendRFC3339(std::string& out, const Time& t) {
  const Time shown = Writable(t);
  AppendDateTime(out, WallOf(shown).second);
  AppendWritableOffset(out, t, shown);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendRFC3339Nano(out, t);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  AppendRFC3339(out, t);
  return out;
}

}  // namespace agent::platform
