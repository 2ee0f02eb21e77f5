#pragma once
// What keeps a text one line of readable UTF-8: a value that goes into a
// service notification (whose lines the manager takes as separate
// assignments, and which it refuses whole when it is not UTF-8), or a
// setting that may reach one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent::platform {

// A control character: C0 (U+0000 to U+001F, the line feed and the NUL
// among them), DEL, or C1 (U+0080 to U+009F, where a terminal's escape
// sequences begin too).
bool IsControl(char32_t cp);

// Where a text stops being one line of UTF-8.
struct LineFault {
  std::size_t at = 0;    // the offset of the first offending byte
  bool control = false;  // a control character; else a byte that is not UTF-8
};

// The first control character or malformed byte of `text`; none when it is
// one line of valid UTF-8.
std::optional<LineFault> FirstLineFault(std::string_view text);

// "holds a control character at byte N" or "is not valid UTF-8 at byte N",
// as a message says it after the name of the setting.
std::string DescribeLineFault(const LineFault& fault);

// `text` as one line of valid UTF-8: each control character becomes a
// space, each byte that is not UTF-8 U+FFFD.
void AppendOneLine(std::string& out, std::string_view text);

}  // namespace agent::platform
