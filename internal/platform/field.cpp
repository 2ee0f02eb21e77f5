/*
 * Looks up a bound field by its key, ignoring ASCII letter case only as a fallback when the
 * caller's mode allows it.
 */
#include "internal/platform/field.h"

#include <algorithm>

namespace agent::platform {

namespace {
// Bytes outside A to Z pass unchanged, so non-ASCII letters must match exactly.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

const FieldRef* FindField(std::span<const FieldRef> fields, std::string_view key, KeyMatch match) {
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  if (match == KeyMatch::Exact) return nullptr;
  for (const auto& field : fields) {
    if (EqualNoCase(field.key, key)) return &field;
  }
  return nullptr;
}

}  // namespace agent::platform
