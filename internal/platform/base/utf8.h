#pragma once
// Strict UTF-8 decoding, shared by everything that must treat malformed
// bytes one at a time (the JSON writer, the quoting of messages, readers).

#include <cassert>
#include <cstddef>
#include <string_view>

namespace agent::platform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;       // the code point, or kReplacement when invalid
  std::size_t size;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the sequence starting at s[i] (i < s.size()). Overlong forms,
// encoded surrogates, code points above U+10FFFF and truncated sequences
// are invalid, and then only the first byte is consumed.
inline Rune Decode(std::string_view s, std::size_t i) {
  assert(i < s.size());
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kReplacement, 1, false};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  if (i + need >= s.size()) return bad;  // truncated
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Whether the whole of `s` is well-formed UTF-8.
inline bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace agent::platform::utf8
