#pragma once
// A record's settable members as the decoders of outside input see them.
// Each record type lists its members once, as a table of {key, member};
// decoding binds that table to one record, so the decoders walk plain
// {key, pointer} lists and need no templates of their own.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace agent::platform {

using Strings = std::vector<std::string>;
using Labels = std::map<std::string, std::string>;

struct FieldRef;

// What one key sets in a bound record: a text, an integer, a boolean, a
// list of texts, a map of texts, or a nested record given as its own
// bound fields.
using FieldTarget =
    std::variant<std::string*, int64_t*, bool*, Strings*, Labels*, std::vector<FieldRef>>;

struct FieldRef {
  std::string_view key;
  FieldTarget target;
};

// One row of a record's table. A nested record is described by a function
// that binds its own table (see BindNested).
template <class Record>
struct Field {
  using Nested = std::vector<FieldRef> (*)(Record&);
  using Member = std::variant<std::string Record::*, int64_t Record::*, bool Record::*,
                              Strings Record::*, Labels Record::*, Nested>;
  std::string_view key;
  Member member;
};

// The table `fields` bound to `record`: each row pointing into it.
template <class Record, std::size_t n>
std::vector<FieldRef> Bind(const Field<Record> (&fields)[n], Record& record) {
  std::vector<FieldRef> bound;
  bound.reserve(n);
  for (const auto& field : fields) {
    auto target = std::visit(
        [&record](auto member) -> FieldTarget {
          if constexpr (std::is_same_v<decltype(member), typename Field<Record>::Nested>) {
            return member(record);
          } else {
            return &(record.*member);
          }
        },
        field.member);
    bound.push_back({field.key, std::move(target)});
  }
  return bound;
}

namespace detail {
template <class T>
struct MemberOf;
template <class Record, class Type>
struct MemberOf<Type Record::*> {
  using Outer = Record;
};
}  // namespace detail

// The binder of a nested record: `member` of the outer record, described by
// the table `fields`. Use its address as the member of a Field row.
template <auto member, const auto& fields>
std::vector<FieldRef> BindNested(typename detail::MemberOf<decltype(member)>::Outer& outer) {
  return Bind(fields, outer.*member);
}

enum class KeyMatch {
  Exact,            // the key as written
  ExactThenNoCase,  // the key as written, else the first ignoring ASCII letter case
};

// The field `key` names, or nullptr.
const FieldRef* FindField(std::span<const FieldRef> fields, std::string_view key, KeyMatch match);

}  // namespace agent::platform
