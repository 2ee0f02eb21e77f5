#include "internal/agent/config/decode.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/agent/config/fields.h"
#include "internal/platform/base/ascii.h"
#include "internal/platform/base/redact.h"
#include "internal/platform/decode/field.h"
#include "internal/platform/decode/walk.h"
#include "internal/platform/os/file.h"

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
      return Error(Where(entry.first) + "mapping key \"" + platform::Excerpt(entry.first.Scalar()) +
                   "\" already defined");
    }
  }
  return {};
}

// YAML's side of the field walk, with the rules only YAML has: a scalar
// is text as written for a text field and is resolved by the core schema
// for an integer or a boolean; keys match exactly; a key given twice is
// refused; what the walk reads is charged to the alias budget.
class Nodes {
 public:
  using Node = YAML::Node;
  static constexpr platform::KeyMatch kKeyMatch = platform::KeyMatch::Exact;

  explicit Nodes(ReadBudget& budget) : budget_(budget) {}

  bool IsNull(const Node& n) const { return n.IsNull(); }
  bool IsList(const Node& n) const { return n.IsSequence(); }
  bool IsMap(const Node& n) const { return n.IsMap(); }

  std::optional<std::string> Text(const Node& n) const {
    if (!n.IsScalar()) return std::nullopt;
    return n.Scalar();
  }
  std::optional<int64_t> Integer(const Node& n) const {
    if (!n.IsScalar() || !(ResolvesAs(n, "int") || ResolvesAs(n, "float"))) return std::nullopt;
    if (auto value = ParseInteger(n.Scalar())) return value;
    return TruncateFloat(n.Scalar());
  }
  std::optional<bool> Boolean(const Node& n) const {
    if (!n.IsScalar() || !ResolvesAs(n, "bool")) return std::nullopt;
    const std::string& word = n.Scalar();
    if (std::ranges::find(kTrueWords, word) != kTrueWords.end()) return true;
    if (std::ranges::find(kFalseWords, word) != kFalseWords.end()) return false;
    return std::nullopt;
  }

  Node Items(const Node& n) const { return n; }
  Node Entries(const Node& n) const { return n; }
  template <class Entry>
  const Node& ValueOf(const Entry& e) const {
    return e.second;
  }
  // A key that is not a scalar names no field.
  template <class Entry>
  std::optional<std::string_view> RecordKey(const Entry& e) const {
    if (!e.first.IsScalar()) return std::nullopt;
    return e.first.Scalar();
  }
  // A label's key is text, or "" for null.
  template <class Entry>
  std::expected<std::string, Error> LabelKey(const Entry& e, const std::string& path) const {
    if (e.first.IsNull()) return std::string();
    if (e.first.IsScalar()) return e.first.Scalar();
    return std::unexpected(platform::DecodeMismatch(Where(e.first), Describe(e.first),
                                                    Words(platform::Want::MapKey), path));
  }

  Error Read(const Node& n) const { return budget_.Spend(n); }
  Error CheckMapping(const Node& n) const { return CheckUniqueKeys(n, budget_); }

  std::string Where(const Node& n) const { return config::Where(n); }
  std::string Describe(const Node& n) const {
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        return (n.Tag() == "?" ? "the scalar \"" : "the text \"") + platform::Excerpt(n.Scalar()) +
               "\"";
      case YAML::NodeType::Sequence:
        return "a sequence";
      case YAML::NodeType::Map:
        return "a mapping";
      default:
        return "null";
    }
  }
  std::string_view Words(platform::Want want) const {
    using platform::Want;
    switch (want) {
      case Want::Text:
      case Want::MapValue:
        return "text";
      case Want::Integer:
        return "an integer";
      case Want::Boolean:
        return "a boolean";
      case Want::List:
        return "a sequence of text";
      case Want::ListItem:
        return "text in a sequence";
      case Want::Map:
        return "a mapping of text";
      case Want::MapKey:
        return "a text key";
      case Want::Record:
        return "a mapping";
    }
    return "a value";
  }

 private:
  ReadBudget& budget_;
};

Error DecodeDocument(std::string_view bytes, Config& cfg) {
  try {
    // Only the first document is read; whatever follows it is not parsed.
    const YAML::Node root = YAML::Load(std::string(bytes));
    ReadBudget budget(bytes.size());
    Nodes nodes(budget);
    // The walk follows the tables, never the document's own shape, so its
    // depth is that of the tables (two levels) however deep the input
    // nests; yaml-cpp bounds the nesting it parses itself and throws beyond.
    return platform::FieldWalk<Nodes>(nodes).Record(root, BindFields(cfg), "");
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
