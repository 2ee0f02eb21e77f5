/*
 * Renders text for messages by decoding it rune by rune and choosing between copying and escaping.
 * Quote handles malformed bytes, the quote and the backslash itself, and asks IsPrint about the
 * rest. What is not printable goes to AppendShortEscape, which falls back to AppendHex.
 */
#include "internal/platform/base/quote.h"

#include <algorithm>
#include <iterator>

#include "internal/platform/base/ascii.h"
#include "internal/platform/base/utf8.h"

namespace agent::platform {

namespace {

struct Range {
  char32_t lo, hi;
};
// Must stay sorted and free of overlaps, as IsPrint does a binary search in it.
constexpr Range kPrintable[] = {
#include "internal/platform/base/print_table.inc"
};

void AppendHex(std::string& out, char prefix, char32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

void AppendShortEscape(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    AppendHex(out, 'x', c, 2);
  } else if (c <= 0xFFFF) {
    AppendHex(out, 'u', c, 4);
  } else {
    AppendHex(out, 'U', c, 8);
  }
}

}  // namespace

bool IsPrint(char32_t c) {
  // Finds the first range that starts after c, so only the one before it can hold c.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      // Writes the source byte, since r.cp is only U+FFFD here.
      AppendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (IsPrint(r.cp)) {
      out.append(s.data() + i, r.size);
    } else {
      AppendShortEscape(out, r.cp);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace agent::platform
