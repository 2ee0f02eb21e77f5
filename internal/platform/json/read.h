#pragma once
// Reading JSON documents of outside origin (the configuration file, the
// credential file) into json::Value, with the rules both readers share:
// exactly one value with only white space around it; no byte-order mark;
// bytes that are not well-formed UTF-8 inside strings read as U+FFFD;
// object members kept in document order, duplicates included; nesting
// bounded so that no input can exhaust the stack.

#include <expected>
#include <string_view>

#include "internal/platform/base/error.h"
#include "internal/platform/json/value.h"

namespace agent::platform::json {

inline constexpr int kMaxReadDepth = 128;

// The document as a Value, or the decoder's error (its message describes
// the fault and its position; callers add their own prefix).
std::expected<Value, Error> Parse(std::string_view document);

}  // namespace agent::platform::json
