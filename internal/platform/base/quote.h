#pragma once
// The %q rendering of a text used in messages: between double quotes, with
// backslash escapes for what is not printable.

#include <string>
#include <string_view>

namespace agent::platform {

// Quote and backslash get a backslash; \a \b \f \n \r \t \v are short
// escapes; other control characters, DEL and bytes that are not valid UTF-8
// are \xHH; printable characters (Unicode categories L, M, N, P, S and the
// ASCII space) are written as they are; anything else is \uHHHH, or
// \UHHHHHHHH above U+FFFF. Hex digits are lower case.
std::string Quote(std::string_view s);

// Whether a code point is printable in the sense above.
bool IsPrint(char32_t c);

}  // namespace agent::platform
