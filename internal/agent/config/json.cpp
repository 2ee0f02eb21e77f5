#include "internal/platform/decode/json.h"

#include <new>

#include "internal/agent/config/decode.h"
#include "internal/agent/config/fields.h"
#include "internal/platform/json/read.h"

namespace agent::config {

namespace {

platform::Error Decode(std::string_view bytes, Config& cfg) {
  try {
    auto document = platform::json::Parse(bytes);
    if (!document) return document.error();
    return platform::DecodeInto(*document, BindFields(cfg));
  } catch (const std::bad_alloc&) {
    return platform::Error("out of memory");
  }
}

}  // namespace

platform::Error decodeJSON(std::string_view bytes, Config& cfg) {
  if (auto err = Decode(bytes, cfg)) return platform::Error::Wrap("agent config: parse", err);
  return {};
}

}  // namespace agent::config
