#include "internal/agent/emit/response.h"

#include <optional>
#include <string_view>

#include "internal/platform/base/ascii.h"

namespace agent::emit {

int ParseStatusDigits(std::string_view digits) {
  if (digits.size() != 3) return 0;
  int status = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

namespace {

int ParseStatus(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  return ParseStatusDigits(line.substr(space + 1, 3));
}

// A "Name: value" line whose name is `name` (lower case); its trimmed value.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !platform::EqualNoCase(line.substr(0, colon), name)) {
    return std::nullopt;
  }
  return platform::TrimSpace(line.substr(colon + 1));
}

}  // namespace

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  const std::string_view line(data, size * count);
  if (response->complete) return size * count;  // trailers
  // Most lines are other headers: their first byte tells them apart without
  // a search or a case-insensitive compare.
  switch (line.empty() ? '\n' : line.front()) {
    case 'H':
      if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx): forget the previous one.
        *response = Response{};
        response->status = ParseStatus(line);
      }
      break;
    case 'L':
    case 'l':
      if (auto value = HeaderValue(line, "location"); value && response->location.empty()) {
        response->location = *value;
      }
      break;
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      if (platform::TrimSpace(line).empty()) response->complete = response->status >= 200;
      break;
    default:
      break;
  }
  return size * count;
}

}  // namespace agent::emit
