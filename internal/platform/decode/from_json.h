#pragma once
// Laying a decoded JSON document over a record's bound fields, with the
// rules every reader of outside JSON shares (the configuration file, the
// credential file):
// - null changes nothing, except that it empties a list or a map;
// - an object's members are applied in document order, so a key given
//   twice is decoded over its earlier value and a nested object given twice
//   is merged; a member's key names the field whose key equals it, else the
//   one equal to it ignoring ASCII letter case; other members are ignored
//   whatever their values;
// - texts take strings only, integers numbers without a fraction or
//   exponent that fit 64 bits, booleans true and false;
// - a list replaces the field's list; a map empties the field's map and
//   adds the entries (a null entry reads as "");
// - any other value is an error naming the key.

#include <cstddef>
#include <new>
#include <span>
#include <string_view>

#include "internal/platform/base/error.h"
#include "internal/platform/decode/field.h"
#include "internal/platform/json/read.h"
#include "internal/platform/json/value.h"

namespace agent::platform {

// Applies `document` (an object, or null) to `fields`. On an error the
// fields keep what was applied before it.
Error DecodeInto(const json::Value& document, std::span<const FieldRef> fields);

// Reads `text` as one JSON document (json::Parse, with its caps and
// messages) and applies it to `record` through its table `fields`, as
// DecodeInto does. Running out of memory anywhere in it, the binding of
// the table included, is the error "out of memory", never an exception.
template <class Record, std::size_t n>
Error DecodeJSONText(std::string_view text, const Field<Record> (&fields)[n], Record& record) {
  try {
    auto document = json::Parse(text);
    if (!document) return document.error();
    return DecodeInto(*document, Bind(fields, record));
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

}  // namespace agent::platform
