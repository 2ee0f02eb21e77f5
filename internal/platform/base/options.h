#pragma once
// The command-line option parser: single- or double-hyphen options, values
// as "-name=value" or the next argument, boolean words for "-flag=value",
// parsing stops at the first non-option, a lone "-" or after "--"; the last
// occurrence of an option wins. Messages and usage text are fixed to the byte.
// It only parses and words: what is printed, and whether the process ends,
// is the entry point's business.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent::platform {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Registers an option; the target's current value is its default.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct Result {
    Outcome outcome = Outcome::Ok;
    std::string message;  // the one error line, without its line feed
  };
  // Parses the arguments that follow the program name.
  Result Parse(std::span<const std::string> args);

  // "Usage of <program>:" and one entry per option in name order.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultText;
  };
  const Option* Find(std::string_view name) const;

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace agent::platform
