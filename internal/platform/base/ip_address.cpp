#include "internal/platform/base/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace agent::platform {

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton reads up to a NUL: a copy, so that what follows the view
  // is not read and a NUL inside it makes no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  IPAddress a;
  if (inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) return a;
  a.family = IPAddress::Family::V6;
  if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace agent::platform
