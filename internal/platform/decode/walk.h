#pragma once
// The one walk that lays a decoded document over a record's bound fields,
// for every reader of outside input. The walk holds the rules the formats
// share; an adapter, one per format, answers for its own nodes and keeps
// the rules only its format has (see decode/from_json.cpp, config/yaml.cpp):
// - null changes nothing, except that it empties a list or a map;
// - a mapping's entries are applied in document order; a key names the
//   field FindField finds for it with the adapter's KeyMatch, and entries
//   with no field are skipped whatever their values;
// - a scalar field takes what the adapter reads as text, an integer or a
//   boolean; a list replaces the field's list; a map empties the field's
//   map and adds the entries; an element that is null reads as "";
// - anything else is an error "cannot decode <what> into <want>", with
//   " for key \"<section.key>\"" when it is under a key.
//
// An adapter provides, for its node type Node and entry type Entry:
//   KeyMatch kKeyMatch;
//   bool IsNull(const Node&), IsList(const Node&), IsMap(const Node&);
//   std::optional<std::string> Text(const Node&);
//   std::optional<int64_t> Integer(const Node&);
//   std::optional<bool> Boolean(const Node&);
//   range Items(const Node& list), range Entries(const Node& map);
//   const Node& ValueOf(const Entry&);
//   std::optional<std::string_view> RecordKey(const Entry&): nullopt skips it;
//   std::expected<std::string, Error> LabelKey(const Entry&, path);
//   Error Read(const Node&): called once per node the walk reads;
//   Error CheckMapping(const Node&): called once per mapping it enters;
//   std::string Where(const Node&), Describe(const Node&) for messages;
//   std::string_view Words(Want) for what the walk wanted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/platform/base/error.h"
#include "internal/platform/decode/field.h"

namespace agent::platform {

// What the walk wanted where a node did not fit; the adapter words it.
enum class Want { Text, Integer, Boolean, List, ListItem, Map, MapKey, MapValue, Record };

// "section.key", or `key` at the top.
inline std::string JoinKey(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// "<where>cannot decode <got> into <want>[ for key "<path>"]".
inline Error DecodeMismatch(std::string_view where, std::string_view got, std::string_view want,
                            const std::string& path) {
  std::string message(where);
  message += "cannot decode ";
  message += got;
  message += " into ";
  message += want;
  if (!path.empty()) message += " for key \"" + path + "\"";
  return Error(std::move(message));
}

template <class Adapter>
class FieldWalk {
 public:
  using Node = typename Adapter::Node;

  explicit FieldWalk(Adapter& adapter) : a_(adapter) {}

  // Lays `node` (a mapping, or null) over `fields`. On an error the fields
  // keep what was applied before it.
  Error Record(const Node& node, std::span<const FieldRef> fields, const std::string& path) {
    if (a_.IsNull(node)) return {};
    if (!a_.IsMap(node)) return Mismatch(node, Want::Record, path);
    if (auto err = a_.CheckMapping(node)) return err;
    for (const auto& entry : a_.Entries(node)) {
      const std::optional<std::string_view> key = a_.RecordKey(entry);
      if (!key) continue;
      const FieldRef* field = FindField(fields, *key, Adapter::kKeyMatch);
      if (field == nullptr) continue;
      const std::string fieldPath = JoinKey(path, field->key);
      const Node& value = a_.ValueOf(entry);
      auto set = [&](const auto& target) { return Set(target, value, fieldPath); };
      if (auto err = std::visit(set, field->target)) return err;
    }
    return {};
  }

 private:
  Error Mismatch(const Node& node, Want want, const std::string& path) {
    return DecodeMismatch(a_.Where(node), a_.Describe(node), a_.Words(want), path);
  }

  template <class T>
  Error SetScalar(T* target, std::optional<T> value, const Node& node, Want want,
                  const std::string& path) {
    if (!value) return Mismatch(node, want, path);
    *target = std::move(*value);
    return {};
  }

  Error Set(std::string* text, const Node& node, const std::string& path) {
    if (auto err = a_.Read(node)) return err;
    if (a_.IsNull(node)) return {};
    return SetScalar(text, a_.Text(node), node, Want::Text, path);
  }

  Error Set(int64_t* number, const Node& node, const std::string& path) {
    if (auto err = a_.Read(node)) return err;
    if (a_.IsNull(node)) return {};
    return SetScalar(number, a_.Integer(node), node, Want::Integer, path);
  }

  Error Set(bool* flag, const Node& node, const std::string& path) {
    if (auto err = a_.Read(node)) return err;
    if (a_.IsNull(node)) return {};
    return SetScalar(flag, a_.Boolean(node), node, Want::Boolean, path);
  }

  Error Set(Strings* list, const Node& node, const std::string& path) {
    if (a_.IsNull(node)) {
      list->clear();
      return {};
    }
    if (!a_.IsList(node)) return Mismatch(node, Want::List, path);
    Strings items;
    for (const auto& item : a_.Items(node)) {
      if (auto err = a_.Read(item)) return err;
      auto text = Element(item);
      if (!text) return Mismatch(item, Want::ListItem, path);
      items.push_back(std::move(*text));
    }
    *list = std::move(items);
    return {};
  }

  Error Set(Labels* map, const Node& node, const std::string& path) {
    if (a_.IsNull(node)) {
      map->clear();
      return {};
    }
    if (!a_.IsMap(node)) return Mismatch(node, Want::Map, path);
    if (auto err = a_.CheckMapping(node)) return err;
    Labels entries;
    for (const auto& entry : a_.Entries(node)) {
      const Node& value = a_.ValueOf(entry);
      if (auto err = a_.Read(value)) return err;
      auto key = a_.LabelKey(entry, path);
      if (!key) return key.error();
      auto text = Element(value);
      if (!text) return Mismatch(value, Want::MapValue, JoinKey(path, *key));
      entries[std::move(*key)] = std::move(*text);
    }
    *map = std::move(entries);
    return {};
  }

  Error Set(const std::vector<FieldRef>& nested, const Node& node, const std::string& path) {
    return Record(node, nested, path);
  }

  // An element of a list or a value of a map: text, or "" for null.
  std::optional<std::string> Element(const Node& node) {
    if (a_.IsNull(node)) return std::string();
    return a_.Text(node);
  }

  Adapter& a_;
};

}  // namespace agent::platform
