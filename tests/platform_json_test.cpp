// The JSON writer: string escaping to the byte, commas, nesting, member order.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/platform/json/write.h"

namespace agent::platform::json {
namespace {

// Pins the exact text that the JSON string encoder and the writer produce, comparing whole outputs
// so that one stray comma, quote or escape fails. String cases go through Encoded, which starts
// from an empty string and therefore returns just what one AppendString call adds, quotes
// included. Writer cases bind a Writer to a string, make calls in document order and then read
// that string, since output is appended to it as the calls are made. Both paths take an Escape
// mode, with HTML escaping used where none is given.
std::string Encoded(std::string_view s, Escape escape = Escape::HTML) {
  std::string out;
  AppendString(out, s, escape);
  return out;
}

struct EscapeCase {
  const char* what;
  // A std::string, not a pointer, so that an input can hold a NUL: the NUL case passes its length
  // of 3, without which the text would end after the "a".
  std::string in;
  std::string html;    // with Escape::HTML, without the surrounding quotes
  std::string noHTML;  // with Escape::NoHTML
};

TEST(JSONString, EscapesToTheByte) {
  const EscapeCase cases[] = {
      {"plain ASCII", "abc XYZ 019 ~", "abc XYZ 019 ~", "abc XYZ 019 ~"},
      {"empty", "", "", ""},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)", R"(a\"b\\c)"},
      {"short escapes", "\n\r\t", R"(\n\r\t)", R"(\n\r\t)"},
      {"NUL", std::string("a\0b", 3), R"(a\u0000b)", R"(a\u0000b)"},
      {"other controls in lower-case hex", "\x01\b\f\x1b\x1f", R"(\u0001\u0008\u000c\u001b\u001f)",
       R"(\u0001\u0008\u000c\u001b\u001f)"},
      {"DEL is not escaped", "\x7f", "\x7f", "\x7f"},
      {"HTML characters", "<a href=x&y>", R"(\u003ca href=x\u0026y\u003e)", "<a href=x&y>"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)",
       R"(a\u2028b\u2029c)"},
      {"neighbours of the separators kept", "\u2027\u202a", "\u2027\u202a", "\u2027\u202a"},
      {"non-ASCII kept as UTF-8", "é日本😀", "é日本😀", "é日本😀"},
      {"U+FFFD itself is valid", "\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Encoded(c.in, Escape::HTML), "\"" + c.html + "\"");
    EXPECT_EQ(Encoded(c.in, Escape::NoHTML), "\"" + c.noHTML + "\"");
  }
}

// Replacement goes byte by byte, not once per broken sequence: after a bad byte, decoding resumes
// at the very next one. So e6 97 followed by "x" gives two replacements and keeps the "x", and c3
// c3 a9 gives one replacement and then a whole "é".
TEST(JSONString, EachInvalidByteBecomesOneReplacement) {
  const std::string r = R"(\ufffd)";
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"two continuation bytes", "\xbf\xbf", r + r},
      {"truncated two-byte at end", "a\xc3", "a" + r},
      {"truncated three-byte at end", "\xe6\x97", r + r},
      {"truncated three-byte before ASCII", "\xe6\x97x", r + r + "x"},
      {"truncated four-byte", "\xf0\x9f\x98", r + r + r},
      {"lead byte followed by a lead byte", "\xc3\xc3\xa9", r + "é"},
      {"overlong NUL", "\xc0\x80", r + r},
      {"overlong two-byte C1", "\xc1\xbf", r + r},
      {"overlong three-byte", "\xe0\x80\x80", r + r + r},
      {"overlong four-byte", "\xf0\x80\x80\x80", r + r + r + r},
      {"encoded high surrogate", "\xed\xa0\x80", r + r + r},
      {"encoded low surrogate", "\xed\xbf\xbf", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"bytes never used", "\xf5\xfe\xff", r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Encoded(c.in), "\"" + c.out + "\"");
  }
}

TEST(JSONString, BoundariesOfWellFormedUTF8AreKept) {
  const std::string cases[] = {
      "\xc2\x80",          // U+0080, smallest two-byte
      "\xdf\xbf",          // U+07FF
      "\xe0\xa0\x80",      // U+0800, smallest three-byte
      "\xed\x9f\xbf",      // U+D7FF, just below the surrogates
      "\xee\x80\x80",      // U+E000, just above them
      "\xef\xbf\xbf",      // U+FFFF
      "\xf0\x90\x80\x80",  // U+10000, smallest four-byte
      "\xf4\x8f\xbf\xbf",  // U+10FFFF, the last code point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Encoded(c), "\"" + c + "\"");
  }
}

// The plainness test reads eight bytes at a time: each byte value, at each
// place of a string shorter than a word, one word long and one past it,
// must be judged as the byte rule judges it, and a plain string must come
// out as it went in.
TEST(JSONString, PlainIsDecidedByEveryByteWhereverItIs) {
  for (const Escape escape : {Escape::HTML, Escape::NoHTML}) {
    // Sizes 8 and 16 end on a word boundary, while 9 and 17 leave a single byte over. The 58
    // positions, 256 byte values and two modes make 29,696 strings.
    for (const std::size_t size : {1, 7, 8, 9, 16, 17}) {
      for (std::size_t at = 0; at < size; ++at) {
        // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
        // would never end.
        for (int c = 0; c < 256; ++c) {
          std::string s(size, 'a');
          s[at] = static_cast<char>(c);
          const bool plain = CopiedAsIs(static_cast<unsigned char>(c), escape);
          // An assertion that stops the test, as one wrong rule could otherwise report thousands
          // of failures.
          ASSERT_EQ(IsPlain(s, escape), plain) << "byte " << c << " at " << at << " of " << size;
          if (plain) {
            ASSERT_EQ(Encoded(s, escape), "\"" + s + "\"");
          }
        }
      }
    }
  }
}

TEST(JSONString, AppendsToWhatIsThere) {
  std::string out = "x=";
  AppendString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(JSONWriter, CommasAndNesting) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("list");
  w.BeginArray();
  w.Int(-2);
  w.String("x");
  w.Null();
  w.Bool(true);
  w.Bool(false);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  // In [[3],4] the comma before 4 depends on the outer array still knowing, once the inner one has
  // closed, that it already holds an element.
  w.BeginArray();
  w.BeginArray();
  w.Int(3);
  w.EndArray();
  w.Int(4);
  w.EndArray();
  w.EndArray();
  w.Key("o");
  w.BeginObject();
  w.Key("k");
  // Raw text goes in unescaped but still counts as the value of "k", so the next key gets its
  // comma.
  w.Raw(R"({"pre":"made"})");
  w.Key("m");
  w.String("");
  w.EndObject();
  w.Key("last");
  w.Null();
  w.EndObject();
  EXPECT_EQ(out, R"({"a":1,"list":[-2,"x",null,true,false,{},[],[[3],4]],)"
                 R"("o":{"k":{"pre":"made"},"m":""},"last":null})");
}

TEST(JSONWriter, KeysAreEscapedLikeStrings) {
  std::string out;
  Writer html(out);
  html.BeginObject();
  html.Key("a<\"\n");
  html.Int(1);
  html.EndObject();
  out += ' ';
  // A second writer on the same string starts with no memory of the first: its opening brace gets
  // no comma, and the space between the two objects is the test's own.
  Writer raw(out, Escape::NoHTML);
  raw.BeginObject();
  raw.Key("a<&");
  raw.String(">");
  raw.EndObject();
  EXPECT_EQ(out, R"({"a\u003c\"\n":1} {"a<&":">"})");
}

TEST(JSONWriter, IntegersAtTheLimits) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Int(0);
  // The minimum has no positive counterpart in int64_t, so code that negated it before printing
  // the digits would overflow.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(std::numeric_limits<int64_t>::max());
  w.EndArray();
  EXPECT_EQ(out, "[0,-9223372036854775808,9223372036854775807]");
}

TEST(JSONWriter, DoublesInPlainDecimalsExceptAtExtremes) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {3.0, "3"},
      {100000000.0, "100000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    Writer(out).Double(c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Keys must compare as unsigned bytes: 0xc3 is negative as a signed char and would then sort ahead
// of the ASCII keys. The two "dup" members are both kept, in the order given. Sorting reaches
// objects nested in objects and arrays, while array elements stay in place.
TEST(JSONWriter, WriteSortsObjectMembersByBytes) {
  Value::Object inner = {{"b", 2}, {"a", 1}};
  Value::Object members = {
      {"z", "last ASCII"},
      {"\xc3\xa9", "e-acute sorts after every ASCII key"},
      {"B", "upper case before lower case"},
      {"a", Value(inner)},
      {"dup", 1},
      {"", "empty key first"},
      {"dup", 2},
      {"list", Value::Array{Value(Value::Object{{"y", 1}, {"x", 2}}), nullptr, 1.5, true}},
  };
  std::string out;
  Writer(out).Write(Value(members));
  EXPECT_EQ(out, R"({"":"empty key first","B":"upper case before lower case","a":{"a":1,"b":2},)"
                 R"("dup":1,"dup":2,"list":[{"x":2,"y":1},null,1.5,true],"z":"last ASCII",)"
                 "\"\xc3\xa9\":\"e-acute sorts after every ASCII key\"}");
}

// Write must hand the writer's own mode down to the strings it meets, not fall back to the
// default.
TEST(JSONWriter, WriteUsesTheWritersEscaping) {
  std::string html, raw;
  Writer(html).Write(Value("<&>"));
  Writer(raw, Escape::NoHTML).Write(Value("<&>"));
  EXPECT_EQ(html, R"("\u003c\u0026\u003e")");
  EXPECT_EQ(raw, R"("<&>")");
}

}  // namespace
}  // namespace agent::platform::json
