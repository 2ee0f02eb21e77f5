/*
 * Finds the field a key names in two passes, so that an exact match late in the list beats an
 * earlier case-insensitive one.
 */
#include "internal/platform/decode/field.h"

#include <algorithm>

#include "internal/platform/base/ascii.h"

namespace agent::platform {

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
