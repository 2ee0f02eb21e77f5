/*
 * Checks or rewrites a text rune by rune with utf8::Decode, whose size of 1 for a malformed byte
 * lets the rewriting go on at the very next byte.
 */
#include "internal/platform/base/one_line.h"

#include "internal/platform/base/utf8.h"

namespace agent::platform {

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

std::optional<LineFault> FirstLineFault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid) return LineFault{.at = i, .control = false};
    if (IsControl(r.cp)) return LineFault{.at = i, .control = true};
    i += r.size;
  }
  return std::nullopt;
}

std::string DescribeLineFault(const LineFault& fault) {
  return std::string(fault.control ? "holds a control character" : "is not valid UTF-8") +
         " at byte " + std::to_string(fault.at);
}

void AppendOneLine(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid) {
      out += "\xef\xbf\xbd";  // U+FFFD
    } else if (IsControl(r.cp)) {
      // One space per character, not per byte: the two bytes C2 85 (U+0085) become a single space,
      // so the output can be shorter than the text.
      out += ' ';
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
}

}  // namespace agent::platform
