#include "internal/agent/run/status.h"

#include "internal/platform/base/one_line.h"

namespace agent::run {

namespace {

std::string Events(int64_t n) { return std::to_string(n) + (n == 1 ? " event" : " events"); }

// "1,204": the line is read by people, at a glance. A count is never
// negative.
std::string Grouped(int64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void AppendCounts(std::string& out, const EventCounts& c) {
  out += Grouped(c.delivered) + " delivered, " + Grouped(c.dropped) + " dropped, ";
  if (c.ended) out += Grouped(c.lost) + " lost, ";
  out += Grouped(c.pending) + " pending";
}

// At most kMaxStatusErrorBytes of `text`, cut back to the first byte of a
// character: a status that is not UTF-8 is refused by the manager.
std::string_view Cut(std::string_view text) {
  if (text.size() <= kMaxStatusErrorBytes) return text;
  std::size_t cut = kMaxStatusErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string StatusText(std::string_view target, const LastFlush& last, const EventCounts& counts) {
  const bool local = target.empty();
  std::string out = local ? "printing locally" : "posting to " + std::string(target);
  if (last.done) {
    const std::string at = platform::FormatRFC3339(last.at);
    if (local) {
      out += "; last printed at " + at + " (" + Events(last.n) + ")";
    } else if (last.ok) {
      out += "; last post ok at " + at + " (" + Events(last.n) + ")";
    } else {
      out += last.refused ? "; last post refused at " : "; last post failed at ";
      out += at + " (" + Events(last.n) + "): ";
      out += Cut(last.error);
    }
  } else if (!local) {
    out += "; no post yet";
  }
  out += "; ";
  AppendCounts(out, counts);
  // The whole line, not only the error: the target comes from the
  // configuration, and the manager takes each line of a notification as an
  // assignment of its own.
  std::string line;
  line.reserve(out.size());
  platform::AppendOneLine(line, out);
  return line;
}

}  // namespace agent::run
