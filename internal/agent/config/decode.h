#pragma once
// The package's own decoders: each lays a file's bytes over `cfg`, writing
// only what the file holds, and returns an empty Error on success.

#include <string_view>

#include "internal/agent/config/config.h"
#include "internal/platform/base/error.h"

namespace agent::config {

// JSON when the path's extension is ".json" in any letter case, YAML otherwise.
platform::Error decodeAuto(std::string_view path, std::string_view bytes, Config& cfg);
// Failures read "agent config: parse: <cause>".
platform::Error decodeJSON(std::string_view bytes, Config& cfg);
// Failures read "agent config: parse yaml: <cause>".
platform::Error decodeYAML(std::string_view bytes, Config& cfg);

}  // namespace agent::config
