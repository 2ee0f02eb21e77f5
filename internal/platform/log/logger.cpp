#include "internal/platform/log/logger.h"

#include <algorithm>
#include <charconv>

#include "internal/platform/json/write.h"
#include "internal/platform/os/file.h"
#include "internal/platform/os/journal.h"

namespace agent::platform {

namespace {

// Log readers expect "<", ">" and "&" untouched, so records are written
// without the HTML escaping that lines for peers get.
void AppendText(std::string& out, std::string_view s) {
  json::AppendString(out, s, json::Escape::NoHTML);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// `name` as a JSON string, between `before` and `after`.
void AppendName(std::string& out, std::string_view before, LogName name, std::string_view after) {
  out += before;
  if (name.Plain()) {
    out += '"';
    out += name.Text();
    out += '"';
  } else {
    AppendText(out, name.Text());
  }
  out += after;
}

void AppendAttr(std::string& out, const Attr& attr) {
  AppendName(out, ",", attr.key, ":");
  if (const auto* text = std::get_if<std::string_view>(&attr.value)) {
    AppendText(out, *text);
  } else {
    AppendInt(out, std::get<int64_t>(attr.value));
  }
}

// The digits of `v`, written from the start of `buf`; where they end.
char* IntDigits(int64_t v, char (&buf)[24]) {
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return res.ptr;
}

// What follows a record's time when every name and text in it is written
// as it is (no escape), which is how nearly every record goes: its size
// found first, then one growth and a copy of each piece. False, and nothing
// written, when something must be escaped (AppendName and AppendAttr then
// write it).
bool AppendPlainRest(std::string& out, Level level, LogName msg,
                     std::initializer_list<Attr> attrs) {
  constexpr std::size_t kMostAttrs = 8;
  if (!msg.Plain() || attrs.size() > kMostAttrs) return false;
  const std::string_view head = LevelPart(level);
  std::size_t size = head.size() + msg.Text().size() + 2 + 2;
  char ints[kMostAttrs][24];
  std::size_t intSizes[kMostAttrs] = {};
  std::size_t i = 0;
  for (const Attr& attr : attrs) {
    if (!attr.key.Plain()) return false;
    size += attr.key.Text().size() + 4;
    if (const auto* text = std::get_if<std::string_view>(&attr.value)) {
      if (!json::IsPlain(*text, json::Escape::NoHTML)) return false;
      size += text->size() + 2;
    } else {
      intSizes[i] =
          static_cast<std::size_t>(IntDigits(std::get<int64_t>(attr.value), ints[i]) - ints[i]);
      size += intSizes[i];
    }
    ++i;
  }
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
    char* w = p + at;
    auto put = [&w](std::string_view piece) { w = std::copy(piece.begin(), piece.end(), w); };
    put(head);
    *w++ = '"';
    put(msg.Text());
    *w++ = '"';
    std::size_t n = 0;
    for (const Attr& attr : attrs) {
      put(",\"");
      put(attr.key.Text());
      put("\":");
      if (const auto* text = std::get_if<std::string_view>(&attr.value)) {
        *w++ = '"';
        put(*text);
        *w++ = '"';
      } else {
        put(std::string_view(ints[n], intSizes[n]));
      }
      ++n;
    }
    put(kRecordEnd);
    return at + size;
  });
  return true;
}

// The most a thread's record buffer keeps between records.
constexpr std::size_t kKeptLineBytes = 4096;

}  // namespace

Logger::Logger(int fd, ClockFn clock) : fd_(fd), clock_(clock), journal_(IsJournalStream(fd)) {}

void Logger::LogInfo(LogName msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Info, msg, attrs);
}

void Logger::LogWarn(LogName msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Warn, msg, attrs);
}

void Logger::LogError(LogName msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Error, msg, attrs);
}

void Logger::Log(Level level, LogName msg, std::initializer_list<Attr> attrs) const {
  // The whole record goes out in one write so that lines from this process
  // and whatever shares the descriptor never interleave mid-record. Each
  // thread keeps its buffer, so a steady agent allocates nothing to log.
  thread_local std::string line;
  line.clear();
  line.reserve(96 + msg.Text().size());
  if (journal_) line += JournalPrefix(level);
  line += kRecordStart;
  AppendRFC3339Nano(line, clock_());
  if (!AppendPlainRest(line, level, msg, attrs)) {
    AppendName(line, LevelPart(level), msg, "");
    for (const Attr& attr : attrs) AppendAttr(line, attr);
    line += kRecordEnd;
  }
  WriteAll(fd_, line);
  // One huge record (a long error) does not keep its buffer for good.
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

}  // namespace agent::platform
