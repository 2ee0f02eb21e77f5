#pragma once
// JSON for the whole program: a small value type and a compact writer whose
// escaping is fixed to the byte (peers and log readers rely on it).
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
#include <utility>
#include <variant>
#include <vector>

namespace agent::platform::json {

// A decoded or to-be-written JSON value. Objects keep their members in
// document order, duplicates included, because decoding rules apply each
// occurrence in turn; the writer sorts members by key when it writes them.
class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  enum class Kind { Null, Bool, Int, Double, String, Array, Object };

  // Defined after Member, which they need complete (clang insists).
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int64_t i);
  Value(int i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool AsBool() const { return std::get<bool>(data_); }
  int64_t AsInt() const { return std::get<int64_t>(data_); }
  double AsDouble() const { return std::get<double>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  const Array& AsArray() const { return std::get<Array>(data_); }
  Array& AsArray() { return std::get<Array>(data_); }
  const Object& AsObject() const { return std::get<Object>(data_); }
  Object& AsObject() { return std::get<Object>(data_); }

  bool operator==(const Value&) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> data_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(int64_t i) : data_(i) {}
inline Value::Value(int i) : data_(int64_t{i}) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

enum class Escape { HTML, NoHTML };

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s, Escape escape = Escape::HTML);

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
