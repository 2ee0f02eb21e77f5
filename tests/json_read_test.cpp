/*
 * Checks the JSON reader: which documents Parse accepts, what Value it builds and what its errors
 * say. Malformed input must come back as an error with a position in the original bytes and no
 * quoted text. Invalid UTF-8 inside strings and numbers too large for a double are tolerated and
 * replaced, yet must not shift the positions reported after them. The identity tests rely on
 * several of these rules, among them duplicates kept in order and unread huge numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/json/read.h"

namespace agent::platform::json {
namespace {

using Kind = Value::Kind;

// Returns a placeholder when parsing fails or gives another type, so the caller's comparison fails
// instead of reading an absent value. EXPECT is used because ASSERT needs a function that returns
// void.
std::string ParseString(const std::string& doc) {
  auto v = Parse(doc);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Message());
  if (!v || v->Type() != Kind::String) return "<not a string>";
  return v->AsString();
}

TEST(JSONParse, KeepsMembersInDocumentOrderWithDuplicates) {
  auto v = Parse(R"({"b":1,"a":2,"b":3,"c":{"x":null}})");
  ASSERT_TRUE(v.has_value());
  const auto& members = v->AsObject();
  // Both "b" members count, so three distinct names give four members. Which duplicate wins is
  // left to whoever walks the list.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.AsInt(), 3);
  EXPECT_EQ(members[3].value.AsObject()[0].value.Type(), Kind::Null);
}

TEST(JSONParse, NumbersKeepTheIntegerDistinction) {
  struct Case {
    const char* doc;
    Kind kind;
  };
  // A number is an Int when it is written without fraction or exponent and fits int64. The
  // spelling decides, so 1.0 and 1e3 are Double although their values are whole.
  const Case cases[] = {
      {"0", Kind::Int},
      {"-0", Kind::Int},
      {"9223372036854775807", Kind::Int},
      {"-9223372036854775808", Kind::Int},
      {"9223372036854775808", Kind::Double},  // beyond int64: no integer
      {"-9223372036854775809", Kind::Double},
      {"1.5", Kind::Double},
      {"1.0", Kind::Double},
      {"1e3", Kind::Double},
      {"123456789012345678901234567890", Kind::Double},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = Parse(c.doc);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Type(), c.kind);
  }
  // Its magnitude is one more than INT64_MAX, so reading the digits first and negating afterwards
  // would overflow.
  EXPECT_EQ(Parse("-9223372036854775808")->AsInt(), INT64_MIN);
}

TEST(JSONParse, RejectsAnythingButOneValue) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs and what follows them. As plain literals, "{}\0" would shrink
  // to a valid document and the case would test nothing.
  const std::string cases[] = {
      "",
      " \n\t",
      "{} {}",
      "{}x",
      "[1,]",
      "{\"a\":1",
      "{'a':1}",
      "// comment\n{}",
      "NaN",
      "\xEF\xBB\xBF{}",   // byte-order mark
      " \xEF\xBB\xBF{}",  // not even after white space
      "{\"a\":\xff}",     // invalid byte outside a string
      "\"tab\there\"",    // raw control character in a string
      "\"\\x41\"",        // unknown escape
      "{}\0"s,            // a NUL byte is no end of the input
      "{\"a\":1}\0garbage"s,
      "{\"a\":1} \0 "s,
      "\0{}"s,
      "{\"a\":\0 1}"s,
  };
  for (const auto& doc : cases) {
    SCOPED_TRACE(doc);
    auto v = Parse(doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_FALSE(v.error().Message().empty());
  }
}

TEST(JSONParse, AcceptsWhiteSpaceAround) {
  auto v = Parse(" \t\r\n{\"a\" : [ 1 , true , null ]}\n\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsObject()[0].value.AsArray().size(), 3u);
}

TEST(JSONParse, InvalidUTF8InStringsReadsAsReplacementPerByte) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each bad byte gives its own U+FFFD: the two bytes of a cut-off sequence give two, the four
  // bytes above U+10FFFF give four. The first literal is split because \xffb would be read as one
  // hex escape. The last case holds valid sequences of two, three and four bytes, which must pass
  // unchanged.
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},                        // truncated sequence
      {"\"\xc0\xaf\"", fffd + fffd},                        // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},             // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(ParseString(c.doc), c.want);
  }
}

TEST(JSONParse, SurrogateEscapes) {
  struct Case {
    const char* doc;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\"\ud800")", "\"" + fffd},
      {R"("\u00e9\n")", "\xc3\xa9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(ParseString(c.doc), c.want);
  }
}

TEST(JSONParse, NestingIsBounded) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The limit is inclusive: a depth of kMaxReadDepth reads, one more is refused.
  EXPECT_TRUE(Parse(nested(kMaxReadDepth)).has_value());
  EXPECT_FALSE(Parse(nested(kMaxReadDepth + 1)).has_value());

  // Input this deep must come back as an error and not exhaust the stack. The first two documents
  // are also unclosed, but the last is well formed, so depth is the one reason to refuse it.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects).has_value());
  EXPECT_FALSE(Parse(std::string(100000, '[')).has_value());
  EXPECT_FALSE(Parse(nested(100000)).has_value());
}

// Messages give the position and the fault, never the text the parser
// stopped in: that text may be a secret from the file.
TEST(JSONParse, ErrorsDoNotQuoteTheInput) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // Columns count from 1 and point at the last byte read. In the third case the unexpected "x"
  // with its quotes spans columns 11 to 13, and 13 is reported.
  const Case cases[] = {
      {"\"secret\x01\"",
       "parse error at line 1, column 8: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"a":"secret" x})",
       "parse error at line 1, column 15: syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {R"(["secret" "x"])",
       "parse error at line 1, column 13: syntax error while parsing array - unexpected string "
       "literal; expected ']'"},
      {"{\"a\":\"secret\\q\"}",
       "parse error at line 1, column 14: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = Parse(c.doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

// The position is counted in the document as written, whatever the reader
// rewrote before it (malformed UTF-8, numbers beyond a double's range) and
// wherever the fault is: the operator must find it in the file.
TEST(JSONParse, ErrorPositionsPointIntoTheDocument) {
  using namespace std::string_literals;
  const std::string bad6(6, '\xff');
  const std::string digits(401, '1');
  struct Case {
    std::string doc;
    std::string at;
  };
  // In the first case x is byte 31. Counting each of the six bad bytes as its three-byte
  // replacement would give 43. The 401 digits exceed a double's range, so they test the same for
  // rewritten numbers.
  const Case cases[] = {
      {R"({"agent_id":")" + bad6 + R"(","token": x})", "line 1, column 31"},
      {R"({"n":)" + digits + ", x}", "line 1, column 409"},
      {R"({"n":-)" + digits + "e5, x}", "line 1, column 412"},
      {"{\n \"a\": \"" + bad6 + "\",\n \"b\": " + digits + ",\n x}", "line 4, column 2"},
      {"{\"a\":\xff}", "line 1, column 6"},
      {"[\"\xff\xfe\", \xff\xfe]", "line 1, column 8"},
      {"{\"a\":1}\0garbage"s, "line 1, column 8"},
      {"{\"a\":\n\0 1}"s, "line 2, column 1"},
      {"[\"\xff\"\n", "line 2, column 0"},  // the input ends after the line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = Parse(c.doc);
    ASSERT_FALSE(v.has_value());
    // The colon after the position ends the number, so that column 8 cannot match column 80.
    EXPECT_TRUE(v.error().Message().starts_with("parse error at " + c.at + ": "))
        << v.error().Message();
  }
}

TEST(JSONParse, HugeScalars) {
  // Two MiB in one string: length alone must not fail or cut a value.
  const std::string big(2 << 20, 'x');
  EXPECT_EQ(ParseString("\"" + big + "\""), big);
}

// Numbers past a double's range are valid JSON: they must read (as a
// non-integer) so that a member nobody reads cannot fail the document.
TEST(JSONParse, NumbersBeyondDoubleRangeRead) {
  const std::string cases[] = {
      std::string(400, '9'),
      "-" + std::string(400, '9'),
      "1e400",
      "-1E+400",
      "1.8e308",
      "1e99999999999999999999",
      "[1e400,2]",
  };
  for (const auto& doc : cases) {
    SCOPED_TRACE(doc);
    auto v = Parse(doc);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    // The array case checks its first element, so that a huge number is also tested inside a
    // container.
    const Value& number = v->Type() == Kind::Array ? v->AsArray()[0] : *v;
    EXPECT_EQ(number.Type(), Kind::Double);
  }
  EXPECT_EQ(Parse("1.7e308")->AsDouble(), 1.7e308);
  EXPECT_EQ(Parse("1e-400")->AsDouble(), 0.0);
  // Out-of-range values read as a finite number of the same sign, here -1e308, not as infinity.
  // Too small a value, as in the line above, becomes zero.
  EXPECT_EQ(Parse("[-1e400]")->AsArray()[0].AsDouble(), -1e308);
  // Tolerance for size must not loosen the grammar: a leading zero, trailing text and a lone minus
  // sign still fail.
  EXPECT_FALSE(Parse("01").has_value());
  EXPECT_FALSE(Parse("1e400x").has_value());
  EXPECT_FALSE(Parse("-").has_value());
}

}  // namespace
}  // namespace agent::platform::json
