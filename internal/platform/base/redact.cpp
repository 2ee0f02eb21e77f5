/*
 * Shortens long values for messages: 10 bytes stay whole, 11 become 7 plus "...".
 */
#include "internal/platform/base/redact.h"

namespace agent::platform {

std::string Excerpt(std::string_view value) {
  if (value.size() <= kExcerptBytes + 3) return std::string(value);
  return std::string(value.substr(0, kExcerptBytes)) + "...";
}

}  // namespace agent::platform
