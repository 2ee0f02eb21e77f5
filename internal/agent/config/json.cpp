/*
 * Lays JSON text over the record by way of kConfigFields, and puts the package's own prefix before
 * the decoder's error.
 */
#include "internal/agent/config/decode.h"

#include "internal/agent/config/fields.h"
#include "internal/platform/decode/from_json.h"

namespace agent::config {

platform::Error decodeJSON(std::string_view bytes, Config& cfg) {
  if (auto err = platform::DecodeJSONText(bytes, kConfigFields, cfg)) {
    return platform::Error::Wrap("agent config: parse", err);
  }
  return {};
}

}  // namespace agent::config
