#include "internal/platform/json/read.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/base/ascii.h"
#include "internal/platform/base/utf8.h"

namespace agent::platform::json {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";
// Stands in for a number beyond the range of a double (see CopyNumber).
constexpr std::string_view kHugeNumber = "1e308";

std::optional<char32_t> HexQuad(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int digit = HexDigitValue(s[k]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a number token that matter here, or nullopt when the token
// is not a JSON number (the parser reports those itself).
struct NumberShape {
  int64_t leadExponent;  // decimal exponent of the first significant digit
  bool zero;
};

std::optional<NumberShape> ShapeOf(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size() || !IsDigit(s[i]) || (s[i] == '0' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
    return std::nullopt;
  }
  int64_t lead = 0;
  bool significant = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (significant) ++lead;
    if (!significant && s[i] != '0') significant = true;
  }
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (!significant) --lead;
      if (!significant && s[i] != '0') significant = true;
    }
    if (i == start) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t start = i;
    int64_t exponent = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), int64_t{1} << 40);
    }
    if (i == start) return std::nullopt;
    lead += negative ? -exponent : exponent;
  }
  if (i != s.size()) return std::nullopt;
  return NumberShape{lead, !significant};
}

// Whether a JSON number is too large in magnitude for a double (too small
// ones read as zero, as the parser reads them itself).
bool Overflows(std::string_view token) {
  const auto shape = ShapeOf(token);
  if (!shape || shape->zero || shape->leadExponent <= 0) return false;
  double value = 0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  return result.ec == std::errc::result_out_of_range;
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Where the rewritten text differs in length from the document: the
// parser counts positions in the text it reads, the operator needs them in
// the file as written.
class PositionMap {
 public:
  // Records that document bytes [inStart, inEnd) became [outStart, outEnd).
  void Add(std::size_t inStart, std::size_t inEnd, std::size_t outStart, std::size_t outEnd) {
    if (inEnd - inStart == outEnd - outStart) return;
    if (!spans_.empty() && spans_.back().inEnd == inStart && spans_.back().outEnd == outStart) {
      spans_.back().inEnd = inEnd;  // a run of rewrites is one span
      spans_.back().outEnd = outEnd;
      return;
    }
    spans_.push_back({inStart, inEnd, outStart, outEnd});
  }

  // The document offset of rewritten offset `out`; an offset inside a
  // rewritten span maps into the bytes it came from.
  std::size_t ToDocument(std::size_t out) const {
    auto after = std::ranges::upper_bound(spans_, out, {}, &Span::outStart);
    if (after == spans_.begin()) return out;
    const Span& span = *std::prev(after);
    if (out >= span.outEnd) return span.inEnd + (out - span.outEnd);
    return span.inStart + std::min(out - span.outStart, span.inEnd - span.inStart);
  }

 private:
  struct Span {
    std::size_t inStart, inEnd, outStart, outEnd;
  };
  std::vector<Span> spans_;
};

// The parser refuses what the program's readers must accept: malformed
// UTF-8 and unpaired surrogate escapes inside strings, which read as
// U+FFFD, and numbers too large for a double, which are valid JSON and must
// not fail a document that merely carries one in a member nobody reads.
// This pass rewrites all three so that the parser sees what it accepts;
// outside strings the first two are not valid JSON, and stay invalid.
// It also turns a NUL byte outside a string, which the parser would take
// for the end of the input (accepting whatever follows it), into another
// control character that it refuses where it stands.
class Sanitizer {
 public:
  Sanitizer(std::string_view in, PositionMap& positions) : in_(in), positions_(positions) {
    out_.reserve(in.size());
  }

  std::string Run() && {
    while (i_ < in_.size()) {
      const std::size_t inStart = i_;
      const std::size_t outStart = out_.size();
      Step();
      positions_.Add(inStart, i_, outStart, out_.size());
    }
    return std::move(out_);
  }

 private:
  static constexpr char kStrayByte = '\x01';

  void Step() {
    const char c = in_[i_];
    if (static_cast<unsigned char>(c) >= 0x80) return CopyRune();
    if (!inString_ && c == '\0') {
      out_ += kStrayByte;
      ++i_;
      return;
    }
    if (!inString_ && (c == '-' || IsDigit(c))) return CopyNumber();
    if (c == '"') inString_ = !inString_;
    if (inString_ && c == '\\') return CopyEscape();
    out_ += c;
    ++i_;
  }

  void CopyRune() {
    const utf8::Rune rune = utf8::Decode(in_, i_);
    out_ += rune.valid ? in_.substr(i_, rune.size) : kReplacementUTF8;
    i_ += rune.size;
  }

  // A number beyond a double's range becomes the largest power of ten a
  // double holds, with its sign. It stays a non-integer, which is all any
  // reader of ours can tell about it: no key takes a fractional number.
  void CopyNumber() {
    std::size_t end = i_;
    while (end < in_.size() &&
           (IsDigit(in_[end]) || std::string_view("+-.eE").contains(in_[end]))) {
      ++end;
    }
    const std::string_view token = in_.substr(i_, end - i_);
    if (Overflows(token)) {
      if (token.front() == '-') out_ += '-';
      out_ += kHugeNumber;
    } else {
      out_ += token;
    }
    i_ = end;
  }

  // Copies one escape; a \u escape that names half of a surrogate pair
  // without its other half becomes \ufffd.
  void CopyEscape() {
    const auto unit =
        (i_ + 1 < in_.size() && in_[i_ + 1] == 'u') ? HexQuad(in_, i_ + 2) : std::nullopt;
    if (!unit) {
      out_ += in_.substr(i_, 2);
      i_ += 2;
      return;
    }
    if (IsHighSurrogate(*unit) && FollowedByLowSurrogate()) {
      out_ += in_.substr(i_, 12);
      i_ += 12;
      return;
    }
    const bool lone = IsHighSurrogate(*unit) || IsLowSurrogate(*unit);
    out_ += lone ? kReplacementEscape : in_.substr(i_, 6);
    i_ += 6;
  }

  bool FollowedByLowSurrogate() const {
    const std::size_t next = i_ + 6;
    if (next + 1 >= in_.size() || in_[next] != '\\' || in_[next + 1] != 'u') return false;
    const auto low = HexQuad(in_, next + 2);
    return low && IsLowSurrogate(*low);
  }

  std::string_view in_;
  PositionMap& positions_;
  std::string out_;
  std::size_t i_ = 0;
  bool inString_ = false;
};

// What the parser names as the token it expected, always at the very end
// of its message.
constexpr std::string_view kExpectedTokens[] = {
    "<uninitialized>",
    "true literal",
    "false literal",
    "null literal",
    "string literal",
    "number literal",
    "'['",
    "'{'",
    "']'",
    "'}'",
    "':'",
    "','",
    "<parse error>",
    "end of input",
    "'[', '{', or a literal",
    "unknown token",
};

// The parser quotes the token it stopped in ("; last read: '...'"), which
// may be a secret from the file (a token with a stray control character
// stops it right inside the token). The position says enough, so the quote
// is dropped; what follows it, the expected token, is kept.
std::string WithoutExcerpt(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  std::string_view tail;
  for (std::string_view token : kExpectedTokens) {
    const std::string expected = "; expected " + std::string(token);
    if (what.ends_with(expected)) tail = what.substr(what.size() - expected.size());
  }
  return std::string(what.substr(0, at)) + std::string(tail);
}

// The parser's messages start with "[json.exception.<kind>.<id>] ", which
// tells the operator nothing.
std::string PlainMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return WithoutExcerpt(what);
}

// The parser's " at line L, column C" counted in the rewritten text, put
// as the same count in `document` at offset `at`: the line is one more than
// the line feeds before it, the column the bytes since the last of them.
std::string WithDocumentPosition(std::string message, std::string_view document, std::size_t at) {
  constexpr std::string_view kAtLine = " at line ";
  const std::size_t start = message.find(kAtLine);
  if (start == std::string::npos) return message;
  const std::size_t end = message.find(':', start);
  if (end == std::string::npos) return message;
  const std::string_view before = document.substr(0, std::min(at, document.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t lastFeed = before.rfind('\n');
  const std::size_t column =
      lastFeed == std::string_view::npos ? before.size() : before.size() - lastFeed - 1;
  message.replace(
      start, end - start,
      std::string(kAtLine) + std::to_string(line) + ", column " + std::to_string(column));
  return message;
}

// Builds a Value from the parser's events. Open containers are kept on a
// stack of their own, so nesting never costs native stack; the depth is
// bounded anyway because Value's destructor recurses.
class Builder {
 public:
  using Json = nlohmann::json;

  Builder(std::string_view document, const PositionMap& positions)
      : document_(document), positions_(positions) {}

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value(b)); }
  bool number_integer(Json::number_integer_t i) { return Add(Value(int64_t{i})); }
  bool number_unsigned(Json::number_unsigned_t u) {
    // Only values beyond int64 stay unsigned; as doubles they are no
    // integer for any integer key, which is the overflow they are.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Add(Value(static_cast<int64_t>(u)));
    }
    return Add(Value(static_cast<double>(u)));
  }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return Add(Value(d)); }
  bool string(Json::string_t& s) { return Add(Value(std::move(s))); }
  bool binary(Json::binary_t&) { return Fail("binary values are not JSON"); }
  bool key(Json::string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool start_object(std::size_t) { return Open(Value(Value::Object{})); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value(Value::Array{})); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(
        WithDocumentPosition(PlainMessage(e.what()), document_, positions_.ToDocument(position)));
  }

  std::expected<Value, Error> Result(bool parsed) && {
    if (error_) return std::unexpected(error_);
    if (!parsed || !root_) return std::unexpected(Error("unexpected end of JSON input"));
    return std::move(*root_);
  }

 private:
  bool Open(Value container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxReadDepth)) {
      return Fail("nesting deeper than " + std::to_string(kMaxReadDepth) + " levels");
    }
    open_.push_back(std::move(container));
    return true;
  }

  bool Close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(done));
  }

  bool Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().Type() == Value::Kind::Array) {
      open_.back().AsArray().push_back(std::move(v));
    } else {
      open_.back().AsObject().push_back({std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    }
    return true;
  }

  bool Fail(std::string message) {
    if (!error_) error_ = Error(std::move(message));
    return false;
  }

  std::string_view document_;
  const PositionMap& positions_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  Error error_;
};

}  // namespace

std::expected<Value, Error> Parse(std::string_view document) {
  // The parser would skip a byte-order mark silently; our files must not
  // carry one.
  if (document.starts_with(kBOM)) {
    return std::unexpected(Error("invalid character: byte-order mark at the start of the input"));
  }
  try {
    PositionMap positions;
    const std::string text = Sanitizer(document, positions).Run();
    Builder builder(document, positions);
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return std::move(builder).Result(parsed);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(Error(PlainMessage(e.what())));
  } catch (...) {
    return std::unexpected(Error("unexpected failure while reading JSON"));
  }
}

}  // namespace agent::platform::json
