/*
 * Adapts parsed JSON values to the shared field walk, which drives the work: it asks Nodes what
 * kind each value is, fetches its content, and stores it through the bound pointers. A nullopt
 * from a scalar reader makes the walk build an error from Describe and Words. Nodes holds no
 * state, so one walk leaves nothing behind for the next.
 */
#include "internal/platform/decode/from_json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/decode/walk.h"

namespace agent::platform {

namespace {

using json::Value;

// JSON's side of the field walk: values are typed as written, so each
// field takes only its own kind; keys match exactly, else ignoring case.
struct Nodes {
  using Node = Value;
  using Entry = Value::Member;
  // With fields "Name" and "name", the key "name" sets the second, while "NAME" falls back to the
  // first.
  static constexpr KeyMatch kKeyMatch = KeyMatch::ExactThenNoCase;

  bool IsNull(const Value& v) const { return v.IsNull(); }
  bool IsList(const Value& v) const { return v.Type() == Value::Kind::Array; }
  bool IsMap(const Value& v) const { return v.Type() == Value::Kind::Object; }

  std::optional<std::string> Text(const Value& v) const {
    if (v.Type() != Value::Kind::String) return std::nullopt;
    return v.AsString();
  }
  std::optional<int64_t> Integer(const Value& v) const {
    // No conversion is tried: 3 is accepted, but 3.0 and "3" are refused with an error.
    if (v.Type() != Value::Kind::Int) return std::nullopt;
    return v.AsInt();
  }
  std::optional<bool> Boolean(const Value& v) const {
    if (v.Type() != Value::Kind::Bool) return std::nullopt;
    return v.AsBool();
  }

  const Value::Array& Items(const Value& v) const { return v.AsArray(); }
  const Value::Object& Entries(const Value& v) const { return v.AsObject(); }
  const Value& ValueOf(const Entry& e) const { return e.value; }
  // Never nullopt, so the walk skips a member only when no field matches its key. The view points
  // into the entry, which must outlive its use.
  std::optional<std::string_view> RecordKey(const Entry& e) const { return e.key; }
  std::expected<std::string, Error> LabelKey(const Entry& e, const std::string&) const {
    return e.key;
  }

  // Nothing to count and no key to refuse: the reader bounds the document
  // and a repeated key is decoded over its earlier value.
  Error Read(const Node&) const { return {}; }
  Error CheckMapping(const Node&) const { return {}; }

  // Being empty, it lets messages start directly at "cannot decode".
  std::string Where(const Node&) const { return {}; }
  std::string Describe(const Node& v) const {
    switch (v.Type()) {
      case Value::Kind::Null:
        return "null";
      case Value::Kind::Bool:
        return "a boolean";
      case Value::Kind::Int:
        return "an integer";
      case Value::Kind::Double:
        // Integers beyond 64 signed bits arrive as doubles too, for example 9223372036854775808,
        // hence the double wording.
        return "a fractional or out-of-range number";
      case Value::Kind::String:
        return "a string";
      case Value::Kind::Array:
        return "an array";
      case Value::Kind::Object:
        return "an object";
    }
    return "a value";
  }
  std::string_view Words(Want want) const {
    switch (want) {
      case Want::Text:
      case Want::MapValue:
        return "a string";
      case Want::Integer:
        return "an integer";
      case Want::Boolean:
        return "a boolean";
      case Want::List:
        return "an array of strings";
      case Want::ListItem:
        return "a string in an array";
      case Want::Map:
        return "an object of strings";
      case Want::MapKey:
        return "a string key";
      case Want::Record:
        return "an object";
    }
    return "a value";
  }
};

}  // namespace

Error DecodeInto(const json::Value& document, std::span<const FieldRef> fields) {
  // The walk keeps a reference to the adapter, so it needs a named object. The empty path leaves
  // the key out of an error about the document itself.
  Nodes nodes;
  return FieldWalk<Nodes>(nodes).Record(document, fields, "");
}

}  // namespace agent::platform
