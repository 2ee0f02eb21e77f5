#pragma once
// ASCII letter case, blanks and hex digits, written once for every reader of
// keys, header names, schemes and host names, and every writer of escapes.
// Bytes outside A-Z are left as they are, whatever the process's locale.

#include <algorithm>
#include <string>
#include <string_view>

namespace agent::platform {

// Lower-case hex digits, as every escape the agent writes uses them.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of the hex digit `c`, in either case; -1 when it is none.
inline constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Whether a and b are equal ignoring ASCII letter case.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

// Whether every byte of `s` is ASCII (below 0x80).
inline bool IsASCII(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `s` without the spaces, tabs, CRs and LFs at either end.
inline std::string_view TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace agent::platform
