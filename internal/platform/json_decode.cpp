/*
 * Copies a decoded JSON document into caller-owned variables described by a table of field
 * references. DecodeObject walks the members in document order, looks each one up in the table and
 * lets TargetDecoder store the value according to the target's type; a nested table leads back
 * into DecodeObject with a longer path. An empty Error means success, and the first mismatch ends
 * the walk, leaving fields already stored as they are.
 */
#include "internal/platform/json_decode.h"

#include <string>
#include <string_view>

namespace agent::platform::json {

namespace {

std::string_view Describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "a boolean";
    case Value::Kind::Int:
      return "an integer";
    case Value::Kind::Double:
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

// With path "a.b", a string value and want "an integer", this gives: cannot decode a string into
// an integer for key "a.b". The document itself has an empty path, so its message names no key.
Error Mismatch(const std::string& path, const Value& got, std::string_view want) {
  std::string message = "cannot decode ";
  message += Describe(got);
  message += " into ";
  message += want;
  if (!path.empty()) message += " for key \"" + path + "\"";
  return Error(std::move(message));
}

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

Error DecodeObject(const Value& v, std::span<const FieldRef> fields, const std::string& path);

// Holds references only, so the value and the path must outlive the visit.
class TargetDecoder {
 public:
  TargetDecoder(const Value& v, const std::string& path) : v_(v), path_(path) {}

  Error operator()(std::string* text) const {
    // Null leaves a scalar target as it was, whereas it empties a list or map.
    if (v_.IsNull()) return {};
    if (v_.kind() != Value::Kind::String) return Mismatch(path_, v_, "a string");
    *text = v_.AsString();
    return {};
  }

  Error operator()(int64_t* number) const {
    if (v_.IsNull()) return {};
    if (v_.kind() != Value::Kind::Int) return Mismatch(path_, v_, "an integer");
    *number = v_.AsInt();
    return {};
  }

  Error operator()(bool* flag) const {
    if (v_.IsNull()) return {};
    if (v_.kind() != Value::Kind::Bool) return Mismatch(path_, v_, "a boolean");
    *flag = v_.AsBool();
    return {};
  }

  Error operator()(Strings* list) const {
    if (v_.IsNull()) {
      list->clear();
      return {};
    }
    if (v_.kind() != Value::Kind::Array) return Mismatch(path_, v_, "an array of strings");
    // Built aside, so a bad element leaves the caller's list untouched.
    Strings items;
    items.reserve(v_.AsArray().size());
    for (const auto& item : v_.AsArray()) {
      if (item.IsNull()) {
        // A null element becomes an empty string, so later elements keep their positions.
        items.emplace_back();
      } else if (item.kind() == Value::Kind::String) {
        items.push_back(item.AsString());
      } else {
        return Mismatch(path_, item, "a string in an array");
      }
    }
    *list = std::move(items);
    return {};
  }

  Error operator()(Labels* map) const {
    if (v_.IsNull()) {
      map->clear();
      return {};
    }
    if (v_.kind() != Value::Kind::Object) return Mismatch(path_, v_, "an object of strings");
    Labels entries;
    for (const auto& [key, value] : v_.AsObject()) {
      if (value.IsNull()) {
        // Clears what an earlier duplicate of the key stored: the last occurrence wins, even when
        // null.
        entries[key].clear();
      } else if (value.kind() == Value::Kind::String) {
        entries[key] = value.AsString();
      } else {
        return Mismatch(Join(path_, key), value, "a string");
      }
    }
    *map = std::move(entries);
    return {};
  }

  Error operator()(const std::vector<FieldRef>& nested) const {
    return DecodeObject(v_, nested, path_);
  }

 private:
  const Value& v_;
  const std::string& path_;
};

Error DecodeObject(const Value& v, std::span<const FieldRef> fields, const std::string& path) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::Object) return Mismatch(path, v, "an object");
  // Duplicates apply in turn: a later scalar, list or map replaces the earlier one, while nested
  // objects merge field by field.
  for (const auto& [key, value] : v.AsObject()) {
    const FieldRef* field = FindField(fields, key, KeyMatch::ExactThenNoCase);
    // Keys absent from the table are ignored, whatever their value.
    if (field == nullptr) continue;
    // Errors show the table's spelling of the key, not the document's.
    const std::string fieldPath = Join(path, field->key);
    if (auto err = std::visit(TargetDecoder(value, fieldPath), field->target)) return err;
  }
  return {};
}

}  // namespace

Error DecodeInto(const Value& document, std::span<const FieldRef> fields) {
  return DecodeObject(document, fields, "");
}

}  // namespace agent::platform::json
