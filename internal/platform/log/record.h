#pragma once
// The fixed bytes of a log record, shared by the logger and by the one
// writer that cannot use it: the crash report, written from a signal
// handler. A record is kRecordStart, the time, LevelPart(level), the
// message and its attributes, then kRecordEnd; on the journal stream,
// JournalPrefix(level) comes first.

#include <string_view>

namespace agent::platform {

enum class Level { Info, Warn, Error };

inline constexpr std::string_view kRecordStart = R"({"time":")";
inline constexpr std::string_view kRecordEnd = "}\n";

// What follows a record's time, up to its message: one append.
constexpr std::string_view LevelPart(Level level) {
  switch (level) {
    case Level::Info:
      return R"(","level":"INFO","msg":)";
    case Level::Warn:
      return R"(","level":"WARN","msg":)";
    case Level::Error:
      return R"(","level":"ERROR","msg":)";
  }
  return R"(","level":"INFO","msg":)";
}

// The syslog priority of each level (sd-daemon(3)), written ahead of the
// line on the journal stream, so that the record reaches the journal at
// that priority and in the stream's order with the lines around it.
constexpr std::string_view JournalPrefix(Level level) {
  switch (level) {
    case Level::Info:
      return "<6>";
    case Level::Warn:
      return "<4>";
    case Level::Error:
      return "<3>";
  }
  return "<6>";
}

}  // namespace agent::platform
