#pragma once
// What a message may show of a value read from a file: the decoders quote
// the scalar they stopped at, which may be a secret in the wrong place (a
// token under a misspelt key), so a long one is cut. (The events client's
// rule for URLs is emit/redact.h's.)

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::platform {

// The bytes of a value a message shows before "...": enough to find the
// value in the file, too few to give a secret away.
inline constexpr std::size_t kExcerptBytes = 7;

// `value` itself when it is at most kExcerptBytes + 3 bytes long (as short
// as its cut form); else its first kExcerptBytes bytes and "...".
std::string Excerpt(std::string_view value);

}  // namespace agent::platform
