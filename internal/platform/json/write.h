#pragma once
// The compact JSON writer of the whole program, whose escaping is fixed to
// the byte (peers and log readers rely on it).
//
// Writer rules: no white space; strings in UTF-8 with the quote, backslash
// and control characters escaped (\n \r \t short, others \u00XX lower-case);
// "<", ">" and "&" as \u003c \u003e \u0026 unless HTML escaping is switched
// off (log records only); U+2028 and U+2029 always escaped; every byte that
// is not part of well-formed UTF-8 (overlong forms and encoded surrogates
// included) written as \ufffd.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/json/value.h"

namespace agent::platform::json {

enum class Escape { HTML, NoHTML };

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s, Escape escape = Escape::HTML);

// Whether the byte `c` is written between quotes as it is: not a control
// character, the quote or the backslash, not a byte of a multi-byte
// character (which is checked and may be rewritten), and under HTML
// escaping not "<", ">" or "&".
constexpr bool CopiedAsIs(unsigned char c, Escape escape = Escape::HTML) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return escape != Escape::HTML || (c != '<' && c != '>' && c != '&');
}

// Whether `s` is written between quotes exactly as it is, which nearly every
// string of this program is.
bool IsPlain(std::string_view s, Escape escape = Escape::HTML);

// Streams one compact JSON document into a string, managing the commas.
// Nesting is tracked up to kMaxDepth levels.
class Writer {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Writer(std::string& out, Escape escape = Escape::HTML) : out_(out), escape_(escape) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the current object; a value must follow
  // it before the next key or the end of the object (asserted).
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t i);
  void Double(double d);
  void Bool(bool b);
  void Null();
  // An already encoded JSON value, written as it is.
  void Raw(std::string_view encoded);
  // A whole value; object members are written in ascending byte order of
  // their keys (stable, so duplicate keys keep their relative order).
  void Write(const Value& v);

 private:
  void Separate();

  std::string& out_;
  Escape escape_;
  int depth_ = 0;
  bool first_[kMaxDepth + 1] = {true};
  bool afterKey_ = false;
};

}  // namespace agent::platform::json
