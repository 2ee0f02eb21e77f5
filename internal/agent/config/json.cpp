#include "internal/platform/decode/json.h"

#include "internal/agent/config/decode.h"
#include "internal/agent/config/fields.h"

namespace agent::config {

platform::Error decodeJSON(std::string_view bytes, Config& cfg) {
  if (auto err = platform::DecodeJSONText(bytes, kConfigFields, cfg)) {
    return platform::Error::Wrap("agent config: parse", err);
  }
  return {};
}

}  // namespace agent::config
