#pragma once
// One configuration file through LoadFile, the agent's own path from bytes
// to a validated record. Whatever the bytes, the outcome is a record or one
// of the package's errors, never a crash, a hang or a quoted secret.

#include <string>
#include <string_view>

#include "fuzz/input_file.h"
#include "internal/agent/config/config.h"
#include "internal/platform/base/one_line.h"

namespace agent::fuzz {

inline bool OneOfTheLoadErrors(const std::string& message) {
  for (std::string_view prefix :
       {"agent config: parse: ", "agent config: parse yaml: ", "agent config: unknown profile \"",
        "agent config: api.base_url holds a control character at byte ",
        "agent config: api.base_url is not valid UTF-8 at byte "}) {
    if (message.starts_with(prefix)) return true;
  }
  return message == "agent config: api.base_url is required";
}

inline int FuzzConfig(const InputFile& file, const uint8_t* data, std::size_t size) {
  const std::string& path = file.Write(WithSecrets(data, size));
  auto [cfg, err] = config::LoadFile(path);
  if (err) {
    const std::string message = err.Message();
    if (!OneOfTheLoadErrors(message)) Fail("unexpected load error", message);
    // The one message that shows a value of the file is the unknown profile's.
    const bool quotesProfile = message.starts_with("agent config: unknown profile ");
    if (!quotesProfile && message.find(kSecret) != std::string::npos) {
      Fail("the message quotes the file", message);
    }
    return 0;
  }
  if (cfg.API.BaseURL.empty()) Fail("loaded without a base URL", path);
  // It reaches the service's status line and libcurl, which stops at a NUL.
  if (platform::FirstLineFault(cfg.API.BaseURL)) {
    Fail("loaded a base URL of more than one line", path);
  }
  if (cfg.Profile != "full" && cfg.Profile != "standard" && cfg.Profile != "thin") {
    Fail("loaded with an unknown profile", cfg.Profile);
  }
  return 0;
}

}  // namespace agent::fuzz
