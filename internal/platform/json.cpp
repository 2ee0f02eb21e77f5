/*
 * Turns values into compact JSON appended to a string the caller owns. Keys and values first go
 * through Separate, which uses a flag kept for the current nesting level to decide whether a comma
 * is due. Write sends a whole Value through the same calls, so it can be mixed with streamed ones.
 * Begin and end calls must be paired by the caller.
 */
#include "internal/platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/platform/utf8.h"

namespace agent::platform::json {

// Kinds must agree, so the integer 1 differs from the double 1.0, and objects with the same
// members in another order are unequal.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  const char esc[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF],
                       kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(esc, sizeof esc);
}

// Whether an ASCII byte can be copied as it is.
bool IsPlainASCII(unsigned char c, Escape escape) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (escape == Escape::HTML && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

void AppendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: AppendUnicodeEscape(out, c); break;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape escape) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain bytes in one go; they are the common case.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 &&
           IsPlainASCII(static_cast<unsigned char>(s[run]), escape)) {
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedASCII(out, c);
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      AppendUnicodeEscape(out, r.cp);
    } else {
      out.append(s.data() + i, r.size);
    }
    i += r.size;
  }
  out += '"';
}

void Writer::Separate() {
  // The comma was settled when the key was written, so its value adds none. For {"a":1,"b":2},
  // Key("a") clears the level's flag, Int(1) uses up afterKey_, and Key("b") finds the flag
  // cleared and writes the comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_[depth_]) out_ += ',';
  first_[depth_] = false;
}

void Writer::BeginObject() {
  // Must run before depth_ grows, because the comma belongs to the enclosing level.
  Separate();
  out_ += '{';
  if (depth_ < kMaxDepth) ++depth_;
  first_[depth_] = true;
}

void Writer::EndObject() {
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
  out_ += ']';
  if (depth_ > 0) --depth_;
}

void Writer::Key(std::string_view key) {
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
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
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
  char buf[32];
  // Without a precision this gives the shortest text that reads back as the same double, so 1.0 is
  // written as 1.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, res.ptr);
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
  switch (v.kind()) {
    case Value::Kind::Null: Null(); break;
    case Value::Kind::Bool: Bool(v.AsBool()); break;
    case Value::Kind::Int: Int(v.AsInt()); break;
    case Value::Kind::Double: Double(v.AsDouble()); break;
    case Value::Kind::String: String(v.AsString()); break;
    case Value::Kind::Array:
      BeginArray();
      for (const Value& e : v.AsArray()) Write(e);
      EndArray();
      break;
    case Value::Kind::Object: {
      // Sorting pointers leaves the const value untouched and copies no members.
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
