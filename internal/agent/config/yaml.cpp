#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/agent/config/decode.h"
#include "internal/agent/config/fields.h"
#include "internal/platform/field.h"
#include "internal/platform/file.h"

namespace agent::config {

namespace {

using platform::Error;
using platform::FieldRef;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

constexpr std::array<std::string_view, 11> kTrueWords = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                         "Yes",  "YES",  "on",   "On", "ON"};
constexpr std::array<std::string_view, 11> kFalseWords = {
    "false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};

std::string Where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": ";
}

// A scalar in a message: long ones are cut, so that a misplaced value
// (which may be a secret) is not copied whole into the log.
std::string Excerpt(const std::string& scalar) {
  constexpr std::size_t kShown = 7;
  if (scalar.size() <= kShown + 3) return scalar;
  return scalar.substr(0, kShown) + "...";
}

std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return (node.Tag() == "?" ? "the scalar \"" : "the text \"") + Excerpt(node.Scalar()) + "\"";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "null";
  }
}

Error Mismatch(const YAML::Node& node, std::string_view want, const std::string& path) {
  std::string message =
      Where(node) + "cannot decode " + Describe(node) + " into " + std::string(want);
  if (!path.empty()) message += " for key \"" + path + "\"";
  return Error(std::move(message));
}

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A plain scalar is resolved by its form; a quoted or block one is text,
// unless an explicit core tag says otherwise.
bool ResolvesAs(const YAML::Node& node, std::string_view coreType) {
  const std::string& tag = node.Tag();
  return tag == "?" || (tag.starts_with(kCoreTagPrefix) &&
                        std::string_view(tag).substr(kCoreTagPrefix.size()) == coreType);
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : (s[1] == 'o' ? 8 : 2);
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// The forms YAML's core schema reads as a finite number with a fraction or
// exponent: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatForm(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const bool whole = digits();
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (!whole && !fraction) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A number with a fraction, truncated toward zero; nullopt when it does
// not fit 64 bits.
std::optional<int64_t> TruncateFloat(std::string_view s) {
  if (!IsFloatForm(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return std::nullopt;
  return static_cast<int64_t>(value);
}

// yaml-cpp shares an anchored node among its aliases, so parsing is
// proportional to the file; reading is not: every alias of a long scalar or
// a large mapping is read (and copied into the record) once more. The
// budget holds what the walk reads, aliases expanded, to twice the file's
// size plus 1 MiB: never reached without aliases, since nothing is read
// twice and a node costs at most one byte more than the file spends on it.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t fileBytes) : left_(2 * fileBytes + kSlack) {}

  // Charges reading `node` (its scalar, if any, and one byte for the node).
  Error Spend(const YAML::Node& node) {
    const std::size_t cost = 1 + (node.IsScalar() ? node.Scalar().size() : 0);
    if (cost > left_) {
      return Error(Where(node) + "aliases expand the document beyond twice its size plus 1 MiB");
    }
    left_ -= cost;
    return {};
  }

 private:
  static constexpr std::size_t kSlack = std::size_t{1} << 20;
  std::size_t left_;
};

// yaml-cpp keeps every entry of a mapping, repeated keys included; a key
// given twice in one mapping is an error in our files.
Error CheckUniqueKeys(const YAML::Node& mapping, ReadBudget& budget) {
  std::set<std::string> seen;
  for (const auto& entry : mapping) {
    if (auto err = budget.Spend(entry.first)) return err;
    if (!entry.first.IsScalar()) continue;
    if (!seen.insert(entry.first.Scalar()).second) {
      return Error(Where(entry.first) + "mapping key \"" + Excerpt(entry.first.Scalar()) +
                   "\" already defined");
    }
  }
  return {};
}

Error DecodeMapping(const YAML::Node& node, std::span<const FieldRef> fields,
                    const std::string& path, ReadBudget& budget);

// The element of a list or a map value: text as written, null as "".
std::optional<std::string> TextOrEmpty(const YAML::Node& node) {
  if (node.IsNull()) return std::string();
  if (node.IsScalar()) return node.Scalar();
  return std::nullopt;
}

class TargetDecoder {
 public:
  TargetDecoder(const YAML::Node& node, const std::string& path, ReadBudget& budget)
      : node_(node), path_(path), budget_(budget) {}

  Error operator()(std::string* text) const {
    if (auto err = budget_.Spend(node_)) return err;
    if (node_.IsNull()) return {};
    if (!node_.IsScalar()) return Mismatch(node_, "text", path_);
    *text = node_.Scalar();
    return {};
  }

  Error operator()(int64_t* number) const {
    if (auto err = budget_.Spend(node_)) return err;
    if (node_.IsNull()) return {};
    if (!node_.IsScalar()) return Mismatch(node_, "an integer", path_);
    std::optional<int64_t> value;
    if (ResolvesAs(node_, "int") || ResolvesAs(node_, "float")) {
      value = ParseInteger(node_.Scalar());
      if (!value) value = TruncateFloat(node_.Scalar());
    }
    if (!value) return Mismatch(node_, "an integer", path_);
    *number = *value;
    return {};
  }

  Error operator()(bool* flag) const {
    if (auto err = budget_.Spend(node_)) return err;
    if (node_.IsNull()) return {};
    if (node_.IsScalar() && ResolvesAs(node_, "bool")) {
      const std::string& word = node_.Scalar();
      if (std::ranges::find(kTrueWords, word) != kTrueWords.end()) return Set(flag, true);
      if (std::ranges::find(kFalseWords, word) != kFalseWords.end()) return Set(flag, false);
    }
    return Mismatch(node_, "a boolean", path_);
  }

  Error operator()(platform::Strings* list) const {
    if (node_.IsNull()) {
      list->clear();
      return {};
    }
    if (!node_.IsSequence()) return Mismatch(node_, "a sequence of text", path_);
    platform::Strings items;
    items.reserve(node_.size());
    for (const auto& item : node_) {
      if (auto err = budget_.Spend(item)) return err;
      auto text = TextOrEmpty(item);
      if (!text) return Mismatch(item, "text in a sequence", path_);
      items.push_back(std::move(*text));
    }
    *list = std::move(items);
    return {};
  }

  Error operator()(platform::Labels* map) const {
    if (node_.IsNull()) {
      map->clear();
      return {};
    }
    if (!node_.IsMap()) return Mismatch(node_, "a mapping of text", path_);
    if (auto err = CheckUniqueKeys(node_, budget_)) return err;
    platform::Labels entries;
    for (const auto& entry : node_) {
      if (auto err = budget_.Spend(entry.second)) return err;
      auto key = TextOrEmpty(entry.first);
      if (!key) return Mismatch(entry.first, "a text key", path_);
      auto value = TextOrEmpty(entry.second);
      if (!value) return Mismatch(entry.second, "text", Join(path_, *key));
      entries[std::move(*key)] = std::move(*value);
    }
    *map = std::move(entries);
    return {};
  }

  Error operator()(const std::vector<FieldRef>& nested) const {
    return DecodeMapping(node_, nested, path_, budget_);
  }

 private:
  static Error Set(bool* flag, bool value) {
    *flag = value;
    return {};
  }

  const YAML::Node& node_;
  const std::string& path_;
  ReadBudget& budget_;
};

// The walk follows the tables, never the document's own shape, so its
// depth is that of the tables (two levels) however deep the input nests;
// yaml-cpp bounds the nesting it parses itself and throws beyond it.
Error DecodeMapping(const YAML::Node& node, std::span<const FieldRef> fields,
                    const std::string& path, ReadBudget& budget) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Mismatch(node, "a mapping", path);
  if (auto err = CheckUniqueKeys(node, budget)) return err;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const FieldRef* field =
        platform::FindField(fields, entry.first.Scalar(), platform::KeyMatch::Exact);
    if (field == nullptr) continue;
    const std::string fieldPath = Join(path, field->key);
    if (auto err = std::visit(TargetDecoder(entry.second, fieldPath, budget), field->target)) {
      return err;
    }
  }
  return {};
}

Error DecodeDocument(std::string_view bytes, Config& cfg) {
  try {
    // Only the first document is read; whatever follows it is not parsed.
    const YAML::Node root = YAML::Load(std::string(bytes));
    ReadBudget budget(bytes.size());
    return DecodeMapping(root, BindFields(cfg), "", budget);
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unexpected failure while reading YAML");
  }
}

std::string_view Extension(std::string_view path) {
  const std::size_t at = path.find_last_of("/.");
  if (at == std::string_view::npos || path[at] == '/') return {};
  return path.substr(at);
}

}  // namespace

Error decodeYAML(std::string_view bytes, Config& cfg) {
  if (auto err = DecodeDocument(bytes, cfg)) return Error::Wrap("agent config: parse yaml", err);
  return {};
}

Error decodeAuto(std::string_view path, std::string_view bytes, Config& cfg) {
  if (platform::EqualNoCase(Extension(path), ".json")) return decodeJSON(bytes, cfg);
  return decodeYAML(bytes, cfg);
}

std::pair<Config, Error> LoadFile(const std::string& path) {
  try {
    Config cfg = Default();
    auto bytes = platform::ReadFile(path, kMaxFileBytes);
    if (!bytes) return {std::move(cfg), Error::Wrap("agent config: read " + path, bytes.error())};
    if (auto err = decodeAuto(path, *bytes, cfg)) return {std::move(cfg), err};
    if (cfg.Profile.empty()) cfg.Profile = kProfileThin;
    Error err = cfg.Validate();
    return {std::move(cfg), err};
  } catch (const std::bad_alloc&) {
    return {Config{}, Error("agent config: out of memory")};
  }
}

}  // namespace agent::config
