#include "internal/platform/os/clock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

namespace agent::platform {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Writes `v` (>= 0) in decimal at p, left-padded with zeros to `width`
// digits; where it ends.
char* WritePadded(char* p, int64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) *p++ = buf[--n];
  return p;
}

// "00" to "99": digits are written two at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t v = 0; v < 100; ++v) {
    pairs[2 * v] = static_cast<char>('0' + v / 10);
    pairs[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return pairs;
}();

// `v` < 100 as two digits at p.
void Put2(char* p, unsigned v) { std::memcpy(p, &kDigitPairs[std::size_t{2} * v], 2); }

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

// The text of the second written last on this thread: a log record and
// the post it follows nearly always fall in the same second, and the
// records of a steady agent in the same minute, whose text up to the
// seconds is then the same.
struct LastDateTime {
  bool set = false;
  int64_t secs = 0;
  // The first second of the minute of `secs`.
  int64_t minute = 0;
  char text[19] = {};
};

thread_local LastDateTime gLastDateTime;

// The longest date and time WriteDateTime writes for any second: a sign,
// the 19 digits of the largest year and the 15 bytes after it. A
// nanosecond instant lies between 1677 and 2262, and a writable offset
// moves it by less than a day, so four digits always do for a Time; the
// sign and longer years are handled only so that no year can come out
// wrong.
constexpr std::size_t kLongestDateTime = 1 + 19 + 15;

// "2006-01-02T15:04:05" of the wall second `secs` at p; where it ends.
// Plain integer work on the caller's buffer, so it is async-signal-safe.
char* WriteDateTime(char* p, int64_t secs) {
  constexpr int64_t kPerDay = 86400;
  int64_t dayNumber = secs / kPerDay;
  int64_t inDay = secs % kPerDay;
  if (inDay < 0) {
    inDay += kPerDay;
    --dayNumber;
  }
  const CivilDate date = CivilFromDays(dayNumber);
  const auto clock = static_cast<unsigned>(inDay);
  if (date.year >= 0 && date.year <= 9999) {
    Put2(p, static_cast<unsigned>(date.year / 100));
    Put2(p + 2, static_cast<unsigned>(date.year % 100));
    p += 4;
  } else {
    int64_t year = date.year;
    if (year < 0) {
      *p++ = '-';
      year = -year;
    }
    p = WritePadded(p, year, 4);
  }
  char rest[15] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  Put2(rest + 1, date.month);
  Put2(rest + 4, date.day);
  Put2(rest + 7, clock / 3600);
  Put2(rest + 10, clock / 60 % 60);
  Put2(rest + 13, clock % 60);
  std::memcpy(p, rest, sizeof rest);
  return p + sizeof rest;
}

void AppendDateTime(std::string& out, sys_seconds wall) {
  const int64_t secs = wall.time_since_epoch().count();
  LastDateTime& last = gLastDateTime;
  if (last.set && secs >= last.minute && secs - last.minute < 60) {
    if (secs != last.secs) {
      Put2(last.text + 17, static_cast<unsigned>(secs - last.minute));
      last.secs = secs;
    }
    out.append(last.text, sizeof last.text);
    return;
  }
  char text[kLongestDateTime];
  const auto size = static_cast<std::size_t>(WriteDateTime(text, secs) - text);
  out.append(text, size);
  if (size != sizeof last.text) return;
  std::memcpy(last.text, text, sizeof last.text);
  const int64_t inMinute = (secs % 60 + 60) % 60;
  last.secs = secs;
  last.minute = secs - inMinute;
  last.set = true;
}

// ".123456789" with the trailing zeros dropped, nothing for 0 (`nanos` is
// in [0, 1s)), at p; where it ends.
char* WriteFraction(char* p, int64_t nanos) {
  if (nanos == 0) return p;
  auto v = static_cast<unsigned>(nanos);
  char digits[10];
  digits[0] = '.';
  digits[9] = static_cast<char>('0' + v % 10);
  v /= 10;
  for (int at = 7; at >= 1; at -= 2, v /= 100) Put2(digits + at, v % 100);
  std::size_t n = sizeof digits;
  while (digits[n - 1] == '0') --n;
  std::memcpy(p, digits, n);
  return p + n;
}

void AppendFraction(std::string& out, int64_t nanos) {
  char digits[10];
  out.append(digits, static_cast<std::size_t>(WriteFraction(digits, nanos) - digits));
}

// Whole minutes of the offset, truncated toward zero: zones with a seconds
// part (old local mean times) cannot be written in this form. The caller
// keeps the offset under 24 hours. At p; where it ends.
char* WriteOffset(char* p, int32_t offsetSeconds) {
  if (offsetSeconds == 0) {
    *p = 'Z';
    return p + 1;
  }
  const int32_t minutes = offsetSeconds / 60;
  const auto magnitude = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
  p[0] = minutes < 0 ? '-' : '+';
  Put2(p + 1, magnitude / 60);
  p[3] = ':';
  Put2(p + 4, magnitude % 60);
  return p + 6;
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

char* WriteWritableOffset(char* p, const Time& t, const Time& shown) {
  if (shown.offsetSeconds != t.offsetSeconds) {
    constexpr std::string_view kUnstated = "-00:00";
    return std::copy(kUnstated.begin(), kUnstated.end(), p);
  }
  return WriteOffset(p, t.offsetSeconds);
}

void AppendWritableOffset(std::string& out, const Time& t, const Time& shown) {
  char text[6];
  out.append(text, static_cast<std::size_t>(WriteWritableOffset(text, t, shown) - text));
}

// What the C library says of the local zone, which tzset() changes: a
// different value means the zone may have changed.
struct Zone {
  const char* standardName;
  const char* summerName;
  long west;
  int summer;

  bool operator==(const Zone&) const = default;
};

Zone CurrentZone() { return {::tzname[0], ::tzname[1], ::timezone, ::daylight}; }

std::optional<int32_t> OffsetFromLibrary(std::time_t at) {
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) return std::nullopt;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// No zone changes its offset twice within this span, so an offset that
// holds at both its ends holds throughout.
constexpr std::time_t kOffsetSpan = 60;

// The offset learnt last, and the seconds [from, until] it holds for. A
// zone's offset changes on a whole second, so the second it was learnt at
// always counts.
struct KnownOffset {
  Zone zone{};
  std::time_t from = 1;
  std::time_t until = 0;
  int32_t offset = 0;
};

// One a thread: no lock, and a thread never sees another's half-written one.
thread_local KnownOffset gKnown;

// The offset learnt last on any thread, for a reader that cannot ask the C
// library (a signal handler).
std::atomic<int32_t> gLastOffset{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);

int32_t LocalOffset(std::time_t at) {
  KnownOffset& known = gKnown;
  if (at >= known.from && at <= known.until && CurrentZone() == known.zone) return known.offset;
  const std::time_t end =
      at <= std::numeric_limits<std::time_t>::max() - kOffsetSpan ? at + kOffsetSpan : at;
  // The end first: the C library's zone names then describe `at` itself.
  const std::optional<int32_t> later = OffsetFromLibrary(end);
  const std::optional<int32_t> offset = OffsetFromLibrary(at);
  if (!offset) return 0;
  known = {CurrentZone(), at, later == offset ? end : at, *offset};
  gLastOffset.store(*offset, std::memory_order_relaxed);
  return *offset;
}

}  // namespace

nanoseconds ClampedSeconds(int64_t s) {
  return seconds(std::clamp(s, int64_t{0}, kLongestDuration.count()));
}

Time NowUTC() {
  return {std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()), 0};
}

Time LocalAt(std::chrono::sys_time<nanoseconds> at) {
  const std::time_t whole = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(at));
  return {at, LocalOffset(whole)};
}

Time NowLocal() { return LocalAt(NowUTC().instant); }

int32_t LastLocalOffset() { return gLastOffset.load(std::memory_order_relaxed); }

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

char* WriteRFC3339Nano(char* out, const Time& t) {
  const Time shown = Writable(t);
  const Wall wall = WallOf(shown);
  out = WriteDateTime(out, wall.second.time_since_epoch().count());
  out = WriteFraction(out, wall.nanos);
  return WriteWritableOffset(out, t, shown);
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
