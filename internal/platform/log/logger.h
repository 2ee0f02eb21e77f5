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

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "internal/platform/json/write.h"
#include "internal/platform/log/record.h"
#include "internal/platform/os/clock.h"

namespace agent::platform {

// A record's message or an attribute's key: nearly always a string
// literal, so whether it goes between quotes as it is is known when the
// program is compiled, not found at every record.
class LogName {
 public:
  template <std::size_t size>
  // NOLINTNEXTLINE(google-explicit-constructor): a literal is a name.
  consteval LogName(const char (&text)[size]) : text_(text, size - 1), plain_(IsPlain(text_)) {}
  // A name made at run time (a message with a number in it) is always
  // written through the escaping writer; it must outlive the record.
  // NOLINTNEXTLINE(google-explicit-constructor)
  LogName(const std::string& text) : text_(text), plain_(false) {}

  std::string_view Text() const { return text_; }
  bool Plain() const { return plain_; }

 private:
  // Byte by byte, as the record's string writer decides it.
  static consteval bool IsPlain(std::string_view s) {
    for (const char c : s) {
      if (!json::CopiedAsIs(static_cast<unsigned char>(c), json::Escape::NoHTML)) return false;
    }
    return true;
  }

  std::string_view text_;
  bool plain_;
};

// One attribute: a key and a string or integer value.
struct Attr {
  Attr(LogName k, std::string_view v) : key(k), value(v) {}
  Attr(LogName k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(LogName k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(LogName k, int64_t v) : key(k), value(v) {}
  Attr(LogName k, int v) : key(k), value(int64_t{v}) {}

  LogName key;
  std::variant<std::string_view, int64_t> value;
};

class Logger {
 public:
  using ClockFn = Time (*)();
  // Whether `fd` is the journal is decided here, once.
  explicit Logger(int fd = 1, ClockFn clock = &NowLocal);

  // One record at the level the name gives: Log(Level::Info, ...) and so on.
  void LogInfo(LogName msg, std::initializer_list<Attr> attrs = {}) const;
  void LogWarn(LogName msg, std::initializer_list<Attr> attrs = {}) const;
  void LogError(LogName msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, LogName msg, std::initializer_list<Attr> attrs) const;

 private:
  int fd_;
  ClockFn clock_;
  bool journal_;
};

}  // namespace agent::platform
