/*
 * Registers options as names bound to the caller's variables, then parses arguments straight into
 * those variables. An Option has either a text or a flag target set, and that choice decides how
 * Parse reads a value and how Usage prints the entry. Parse works from left to right and returns
 * at the first error, so options before it have already been stored. Targets must outlive the
 * parsing, as only their pointers are kept.
 */
#include "internal/platform/base/options.h"

#include <algorithm>
#include <optional>

#include "internal/platform/base/quote.h"

namespace agent::platform {

namespace {

std::optional<bool> ParseBool(std::string_view word) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == f) return false;
  }
  return std::nullopt;
}

bool IsHelp(std::string_view name) { return name == "h" || name == "help"; }

// One argument that looks like an option, taken apart.
struct Spelling {
  std::string_view name;
  std::string_view value;
  bool hasValue = false;
};

// The equals sign is searched from the second character on, so "-=x"
// keeps "=x" as its name and is refused as bad syntax by the caller.
Spelling Split(std::string_view name) {
  const auto eq = name.find('=', 1);
  if (eq == std::string_view::npos) return {name, {}, false};
  return {name.substr(0, eq), name.substr(eq + 1), true};
}

}  // namespace

void OptionSet::String(std::string name, std::string* target, std::string usage) {
  // The default is copied here, so Usage still shows it after Parse has overwritten the target.
  options_.push_back({std::move(name), std::move(usage), target, nullptr, *target});
}

void OptionSet::Bool(std::string name, bool* target, std::string usage) {
  options_.push_back({std::move(name), std::move(usage), nullptr, target, {}});
}

const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

OptionSet::Result OptionSet::Parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A plain word, an empty argument or a lone "-" ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    // For "--name=a=b" this is 2, the rest is "name=a=b", and Split cuts at the first equals sign:
    // name "name", value "a=b".
    const std::size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && hyphens == 2) break;  // "--" is consumed and ends them
    const std::string_view rest = arg.substr(hyphens);
    // Refuses a third hyphen, as in "---x", and an empty name, as in "-=x".
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return {Outcome::Error, "bad flag syntax: " + std::string(arg)};
    }
    const Spelling s = Split(rest);
    const Option* option = Find(s.name);
    if (option == nullptr) {
      // Asked only after the lookup failed, so a program that registers its own "h" or "help" gets
      // that option instead.
      if (IsHelp(s.name)) return {Outcome::Help, {}};
      return {Outcome::Error, "flag provided but not defined: -" + std::string(s.name)};
    }
    // A flag does not take the next argument: in "-v false" the flag becomes true and "false" ends
    // the options.
    if (option->flag != nullptr) {
      if (!s.hasValue) {
        *option->flag = true;
        continue;
      }
      const auto value = ParseBool(s.value);
      if (!value) {
        return {Outcome::Error, "invalid boolean value " + Quote(s.value) + " for -" +
                                    std::string(s.name) + ": parse error"};
      }
      *option->flag = *value;
      continue;
    }
    // An empty value counts as given, so "-name=" stores an empty text. Without an equals sign the
    // next argument is taken whatever it looks like, even "-x" or "--".
    if (s.hasValue) {
      *option->text = std::string(s.value);
    } else if (i + 1 < args.size()) {
      *option->text = args[++i];
    } else {
      return {Outcome::Error, "flag needs an argument: -" + std::string(s.name)};
    }
  }
  return {};
}

std::string OptionSet::Usage() const {
  // Sorts pointers, which leaves options_ in registration order.
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (o->text != nullptr) out += " string";
    out += "\n    \t" + o->usage;
    if (o->text != nullptr && !o->defaultText.empty()) {
      out += " (default " + Quote(o->defaultText) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace agent::platform
