#include "internal/platform/json/write.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/platform/base/ascii.h"
#include "internal/platform/base/utf8.h"

namespace agent::platform::json {

namespace {

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  const char esc[6] = {'\\',
                       'u',
                       kHexDigits[(cp >> 12) & 0xF],
                       kHexDigits[(cp >> 8) & 0xF],
                       kHexDigits[(cp >> 4) & 0xF],
                       kHexDigits[cp & 0xF]};
  out.append(esc, sizeof esc);
}

// What the string writer does with each byte value: copy it, escape it,
// or look at the multi-byte character it starts. One table per escaping
// mode, so the scan is a single load per byte.
enum ByteClass : unsigned char { Copy, EscapeASCII, MultiByte };
using ByteTable = std::array<ByteClass, 256>;

constexpr ByteTable MakeByteTable(Escape escape) {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = ByteClass::MultiByte;
    } else if (!CopiedAsIs(static_cast<unsigned char>(c), escape)) {
      t[c] = ByteClass::EscapeASCII;
    } else {
      t[c] = ByteClass::Copy;
    }
  }
  return t;
}

constexpr ByteTable kHTMLBytes = MakeByteTable(Escape::HTML);
constexpr ByteTable kNoHTMLBytes = MakeByteTable(Escape::NoHTML);

// Whether any of the eight bytes of `w` is one the string writer must look
// at: one that is not CopiedAsIs. Word-at-a-time tests from the classic
// bit tricks; each is exact about whether such a byte exists.
bool WordNeedsCare(uint64_t w, Escape escape) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  auto hasByte = [&](uint64_t x, char c) {
    return hasZero(x ^ (kOnes * static_cast<unsigned char>(c)));
  };
  uint64_t care = w & kHigh;
  care |= (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  care |= hasByte(w, '"') | hasByte(w, '\\');
  if (escape == Escape::HTML) care |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
  return care != 0;
}

// `s` between quotes, with one growth check and one copy. The length is
// our own: libstdc++ 12 may hand the callback a larger, grown size.
void AppendQuoted(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  const std::size_t len = at + s.size() + 2;
  out.resize_and_overwrite(len, [&](char* p, std::size_t) {
    p[at] = '"';
    std::memcpy(p + at + 1, s.data(), s.size());
    p[len - 1] = '"';
    return len;
  });
}

void AppendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      AppendUnicodeEscape(out, c);
      break;
  }
}

// The shortest digits that read back as `d`, and the power of ten of the
// first of them: d = 0.DIGITS * 10^(exponent + 1).
struct Digits {
  bool negative;
  std::string digits;
  int exponent;
};

Digits ShortestDigits(double d) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits out{sci.front() == '-', {}, 0};
  const std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') out.digits += c;
  }
  std::string_view exp = sci.substr(e + 1);
  const bool negativeExp = exp.front() == '-';
  exp.remove_prefix(1);  // to_chars always writes the exponent's sign
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  if (negativeExp) out.exponent = -out.exponent;
  return out;
}

// Ordinary magnitudes are written without an exponent and with no more
// digits than it takes to read the same double back: 100000000, not 1e+08,
// and 123456789012345680000, not the exact 123456789012345683968.
void AppendPlainDecimal(std::string& out, double d) {
  const Digits v = ShortestDigits(d);
  if (v.negative) out += '-';
  const int whole = v.exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(v.digits.size());
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += v.digits;
  } else if (whole >= count) {
    out += v.digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
  } else {
    out.append(v.digits, 0, static_cast<std::size_t>(whole));
    out += '.';
    out.append(v.digits, static_cast<std::size_t>(whole));
  }
}

// Very small and very large magnitudes keep the exponent, with a single
// digit where one suffices after a minus sign (1e-7, not 1e-07).
void AppendExponentForm(std::string& out, double d) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

bool IsPlain(std::string_view s, Escape escape) {
  uint64_t w;
  if (s.size() < sizeof w) {
    // Short strings are padded with spaces, which are written as they are.
    w = 0x2020202020202020;
    std::memcpy(&w, s.data(), s.size());
    return !WordNeedsCare(w, escape);
  }
  std::size_t i = 0;
  for (; i + sizeof w <= s.size(); i += sizeof w) {
    std::memcpy(&w, s.data() + i, sizeof w);
    if (WordNeedsCare(w, escape)) return false;
  }
  if (i == s.size()) return true;
  std::memcpy(&w, s.data() + s.size() - sizeof w, sizeof w);  // the tail, overlapping
  return !WordNeedsCare(w, escape);
}

void AppendString(std::string& out, std::string_view s, Escape escape) {
  if (IsPlain(s, escape)) {
    AppendQuoted(out, s);
    return;
  }
  const ByteTable& table = escape == Escape::HTML ? kHTMLBytes : kNoHTMLBytes;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs that need no change in one go: the run stops only at a
    // byte that must be rewritten, well-formed multi-byte characters
    // included in it.
    std::size_t run = i;
    for (;;) {
      while (run < s.size() && table[static_cast<unsigned char>(s[run])] == ByteClass::Copy) ++run;
      if (run == s.size() || table[static_cast<unsigned char>(s[run])] != ByteClass::MultiByte)
        break;
      const utf8::Rune r = utf8::Decode(s, run);
      if (!r.valid || r.cp == 0x2028 || r.cp == 0x2029) break;
      run += r.size;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (table[c] == ByteClass::EscapeASCII) {
      AppendEscapedASCII(out, c);
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else {
      AppendUnicodeEscape(out, r.cp);  // U+2028 or U+2029: the run took every other
    }
    i += r.size;
  }
  out += '"';
}

void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_[depth_]) out_ += ',';
  first_[depth_] = false;
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  if (depth_ < kMaxDepth) ++depth_;
  first_[depth_] = true;
}

void Writer::EndObject() {
  assert(!afterKey_ && "a key without its value");
  out_ += '}';
  if (depth_ > 0) --depth_;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  if (depth_ < kMaxDepth) ++depth_;
  first_[depth_] = true;
}

void Writer::EndArray() {
  assert(!afterKey_ && "a key inside an array");
  out_ += ']';
  if (depth_ > 0) --depth_;
}

void Writer::Key(std::string_view key) {
  assert(!afterKey_ && "two keys in a row");
  Separate();
  AppendString(out_, key, escape_);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s, escape_);
}

void Writer::Int(int64_t i) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::Double(double d) {
  Separate();
  if (!std::isfinite(d)) {  // JSON has no spelling for these
    out_ += "null";
    return;
  }
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    AppendExponentForm(out_, d);
  } else {
    AppendPlainDecimal(out_, d);
  }
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Raw(std::string_view encoded) {
  Separate();
  out_ += encoded;
}

void Writer::Write(const Value& v) {
  switch (v.Type()) {
    case Value::Kind::Null:
      Null();
      break;
    case Value::Kind::Bool:
      Bool(v.AsBool());
      break;
    case Value::Kind::Int:
      Int(v.AsInt());
      break;
    case Value::Kind::Double:
      Double(v.AsDouble());
      break;
    case Value::Kind::String:
      String(v.AsString());
      break;
    case Value::Kind::Array:
      BeginArray();
      for (const Value& e : v.AsArray()) Write(e);
      EndArray();
      break;
    case Value::Kind::Object: {
      std::vector<const Value::Member*> members;
      members.reserve(v.AsObject().size());
      for (const auto& m : v.AsObject()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key < b->key; });
      BeginObject();
      for (const auto* m : members) {
        Key(m->key);
        Write(m->value);
      }
      EndObject();
      break;
    }
  }
}

}  // namespace agent::platform::json
