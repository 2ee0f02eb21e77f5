#include "internal/agent/config/decode.h"
#include "internal/agent/config/fields.h"
#include "internal/platform/json_decode.h"
#include "internal/platform/json_read.h"

namespace agent::config {

platform::Error decodeJSON(std::string_view bytes, Config& cfg) {
  auto document = platform::json::Parse(bytes);
  if (!document) return platform::Error::Wrap("agent config: parse", document.error());
  if (auto err = platform::json::DecodeInto(*document, BindFields(cfg))) {
    return platform::Error::Wrap("agent config: parse", err);
  }
  return {};
}

}  // namespace agent::config
