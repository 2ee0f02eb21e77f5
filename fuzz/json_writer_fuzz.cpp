// The JSON writer, checked by the project's own reader. Whatever bytes go
// in as keys and strings, the output is one JSON document that reads back
// with the same strings, each byte outside well-formed UTF-8 as U+FFFD; and
// any document the reader takes is written so that it reads back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/input_file.h"
#include "internal/platform/json/read.h"
#include "internal/platform/json/write.h"

namespace {

using agent::fuzz::Fail;
using agent::platform::json::Escape;
using agent::platform::json::Value;

// The length of the well-formed UTF-8 sequence at s[i], or 0. Written from
// the code-point ranges, not from the byte table the writer uses.
std::size_t WellFormedAt(const std::string& s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string Repaired(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = WellFormedAt(s, i);
    out += n == 0 ? std::string("\xEF\xBF\xBD") : s.substr(i, n);
    i += n == 0 ? 1 : n;
  }
  return out;
}

void CheckOutputBytes(const std::string& out, Escape escape) {
  if (Repaired(out) != out) Fail("output is not well-formed UTF-8", out);
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20) Fail("raw control character in output", out);
    if (escape == Escape::HTML && (c == '<' || c == '>' || c == '&')) {
      Fail("raw <, > or & in output", out);
    }
  }
  if (out.find("\xE2\x80\xA8") != std::string::npos ||
      out.find("\xE2\x80\xA9") != std::string::npos) {
    Fail("raw U+2028 or U+2029 in output", out);
  }
}

// Strings and keys straight from the input, through the streaming calls.
void CheckStrings(FuzzedDataProvider& in) {
  const Escape escape = in.ConsumeBool() ? Escape::HTML : Escape::NoHTML;
  std::vector<std::pair<std::string, std::string>> members;
  while (members.size() < 8 && in.remaining_bytes() > 0) {
    std::string key = in.ConsumeRandomLengthString(64);
    members.emplace_back(std::move(key), in.ConsumeRandomLengthString(256));
  }
  std::string out;
  agent::platform::json::Writer w(out, escape);
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    w.String(value);
  }
  w.Key("all");
  w.BeginArray();
  for (const auto& m : members) w.String(m.second);
  w.EndArray();
  w.EndObject();
  CheckOutputBytes(out, escape);

  auto doc = agent::platform::json::Parse(out);
  if (!doc) Fail("output does not parse", out + "\n" + doc.error().Message());
  const Value::Object& got = doc->AsObject();
  if (got.size() != members.size() + 1) Fail("member count", out);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (got[i].key != Repaired(members[i].first)) Fail("key read back differs", out);
    if (got[i].value != Value(Repaired(members[i].second))) Fail("string read back differs", out);
    if (got.back().value.AsArray()[i] != got[i].value) Fail("array element differs", out);
  }
}

bool SameNumber(const Value& a, const Value& b) {
  auto asDouble = [](const Value& v) {
    return v.Type() == Value::Kind::Int ? static_cast<double>(v.AsInt()) : v.AsDouble();
  };
  return asDouble(a) == asDouble(b);
}

bool IsNumber(const Value& v) {
  return v.Type() == Value::Kind::Int || v.Type() == Value::Kind::Double;
}

// The same document, up to the order the writer gives an object's members
// (sorted by key, stable) and the spelling of numbers.
bool Equivalent(const Value& before, const Value& after) {
  if (IsNumber(before) && IsNumber(after)) return SameNumber(before, after);
  if (before.Type() != after.Type()) return false;
  if (before.Type() == Value::Kind::Array) {
    const auto& a = before.AsArray();
    const auto& b = after.AsArray();
    return std::ranges::equal(a, b, Equivalent);
  }
  if (before.Type() == Value::Kind::Object) {
    Value::Object sorted = before.AsObject();
    std::ranges::stable_sort(sorted, {}, &Value::Member::key);
    const auto& b = after.AsObject();
    return std::ranges::equal(sorted, b, [](const auto& x, const auto& y) {
      return x.key == y.key && Equivalent(x.value, y.value);
    });
  }
  return before == after;
}

void CheckDocument(const std::string& text) {
  auto doc = agent::platform::json::Parse(text);
  if (!doc) return;
  for (Escape escape : {Escape::HTML, Escape::NoHTML}) {
    std::string out;
    agent::platform::json::Writer(out, escape).Write(*doc);
    CheckOutputBytes(out, escape);
    auto again = agent::platform::json::Parse(out);
    if (!again) Fail("written document does not parse", out + "\n" + again.error().Message());
    if (!Equivalent(*doc, *again)) Fail("written document reads back differently", out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CheckDocument(std::string(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  CheckStrings(in);
  return 0;
}
