// The %q rendering of texts inside messages, and the excerpt of a value
// a message may show.
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/base/quote.h"
#include "internal/platform/base/redact.h"
#include "internal/platform/base/utf8.h"

namespace agent::platform {
namespace {

TEST(Excerpt, CutsOnlyWhatTheCutShortens) {
  // The cut form is seven bytes plus "...", ten in all, so a text of up to ten bytes stays whole:
  // "0123456789" is unchanged, while adding an "a" gives "0123456...".
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"as long as its cut form stays whole", "0123456789", "0123456789"},
      {"one byte longer is cut", "0123456789a", "0123456..."},
      {"a token shows its first bytes only", "tok_live_4242424242", "tok_liv..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in), c.out) << c.what;
}

TEST(Quote, EscapesToTheByte) {
  const struct {
    const char* what;
    std::string in;
    std::string out;  // without the surrounding quotes
  } cases[] = {
      {"empty", "", ""},
      {"printable ASCII and space", "full thin ~", "full thin ~"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"single quote is left alone", "it's", "it's"},
      {"short escapes", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {"NUL", std::string("\0", 1), R"(\x00)"},
      {"other controls", "\x01\x1b\x1f", R"(\x01\x1b\x1f)"},
      {"DEL", "\x7f", R"(\x7f)"},
      {"C1 control U+0085", "\xc2\x85", R"(\u0085)"},
      {"letters beyond ASCII", "é日本", "é日本"},
      {"combining mark", "e\xcc\x81", "e\xcc\x81"},
      {"no-break space is not printable", "a\u00a0b", R"(a\u00a0b)"},
      {"soft hyphen is a format character", "\u00ad", R"(\u00ad)"},
      {"zero-width space", "\u200b", R"(\u200b)"},
      {"ideographic space", "\u3000", R"(\u3000)"},
      {"line separator", "\u2028", R"(\u2028)"},
      {"byte-order mark", "\ufeff", R"(\ufeff)"},
      {"private use", "\ue000", R"(\ue000)"},
      {"a well-formed U+FFFD is printable", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"emoji above U+FFFF", "😀", "😀"},
      {"tag character above U+FFFF", "\U000e0001", R"(\U000e0001)"},
      {"last code point", "\U0010ffff", R"(\U0010ffff)"},
      {"invalid byte", "\xff", R"(\xff)"},
      {"lone continuation byte", "a\x80", R"(a\x80)"},
      {"truncated sequence", "\xe6\x97", R"(\xe6\x97)"},
      {"overlong NUL", "\xc0\x80", R"(\xc0\x80)"},
      {"encoded surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quote(c.in), "\"" + c.out + "\"");
  }
}

TEST(IsPrint, FollowsTheUnicodeCategories) {
  // Of the spaces only U+0020 counts as printable; U+00A0 and U+3000 do not. The surrogate 0xD800
  // and 0x110000, one past the last code point, are not characters at all, yet must get an answer
  // of false.
  const struct {
    char32_t c;
    bool printable;
  } cases[] = {
      {U' ', true},    {U'~', true},    {0x1F, false},    {0x7F, false},     {0xA0, false},
      {0xA1, true},    {0xAD, false},   {0xAE, true},     {0x0301, true},    {0x0378, false},
      {0x200B, false}, {0x3000, false}, {0xD800, false},  {0xE000, false},   {0xFFFD, true},
      {0xFFFF, false}, {0x1F600, true}, {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    // The cast makes the trace show the code point as a number.
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(IsPrint(c.c), c.printable);
  }
}

// A host name is handed to the IDN conversion only when the whole of it is
// UTF-8: one bad sequence anywhere, in any of its forms, refuses it.
TEST(UTF8, ValidIsTheWholeText) {
  // Two literals are split after their escapes because a hex escape takes in every hex digit that
  // follows, and the "c" of "cher" is one. The overlong row spells "/" (0x2F) in two bytes, where
  // one is the only valid form.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"b\xc3\xbc"
       "cher.example",
       true},
      {"\xf0\x9f\x98\x80", true},
      {"b\xfc"
       "cher.example",
       false},                      // Latin-1, not UTF-8
      {"ok\xe2\x82", false},        // truncated at the end
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8::Valid(c.text), c.valid);
  }
}

}  // namespace
}  // namespace agent::platform
