#pragma once
// The structured logger: one compact JSON object per line on a descriptor
// (standard output), written with a single write(2). Keys: "time" (local
// RFC 3339 with nanoseconds), "level", "msg", then the attributes in the
// order given. "<", ">" and "&" are written as they are. Minimum level INFO.
// When the descriptor is the journal stream systemd gave the process
// (JOURNAL_STREAM), each line starts with the syslog level prefix that
// journald strips and keeps as the record's priority: "<3>" for ERROR,
// "<4>" for WARN, "<6>" for INFO; anywhere else the line is the same
// without it. It is handed to whoever logs; there is no global logger.
// Thread safety: safe from several threads; a Logger holds no mutable
// state, and each record is one write(2), so records never interleave.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "internal/platform/os/clock.h"

namespace agent::platform {

// One attribute: a key and a string or integer value.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(int64_t{v}) {}

  std::string_view key;
  std::variant<std::string_view, int64_t> value;
};

enum class Level { Info, Warn, Error };

class Logger {
 public:
  using ClockFn = Time (*)();
  // Whether `fd` is the journal is decided here, once.
  explicit Logger(int fd = 1, ClockFn clock = &NowLocal);

  // One record at the level the name gives: Log(Level::Info, ...) and so on.
  void LogInfo(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void LogWarn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void LogError(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  int fd_;
  ClockFn clock_;
  bool journal_;
};

}  // namespace agent::platform
