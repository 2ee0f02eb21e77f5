#pragma once
// Reading a whole file in one operation: open, read to the end, close.

#include <expected>
#include <string>

#include "internal/platform/error.h"

namespace agent::platform {

// The file's bytes, or the OS error unchanged in kind (its Code() is errno,
// so IsNotExist() tells a missing file apart from every other failure).
std::expected<std::string, Error> ReadFile(const std::string& path);

}  // namespace agent::platform
