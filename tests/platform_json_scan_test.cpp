// The string writer's fast paths: a string is first checked a word at a
// time and then copied whole, so every byte that needs care must be found
// wherever it sits in a word, and the copy must land at the right place
// whatever room the output had.
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/json/write.h"

namespace agent::platform::json {
namespace {

std::string Encoded(std::string_view s, Escape escape) {
  std::string out;
  AppendString(out, s, escape);
  return out;
}

TEST(JSONStringScan, FindsEverySpecialByteAtEveryPosition) {
  const struct {
    const char* what;
    std::string in;
    std::string html;
    std::string noHTML;
  } specials[] = {
      {"quote", "\"", R"(\")", R"(\")"},
      {"backslash", "\\", R"(\\)", R"(\\)"},
      {"NUL", std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"line feed", "\n", R"(\n)", R"(\n)"},
      {"last control", "\x1f", R"(\u001f)", R"(\u001f)"},
      {"less-than", "<", R"(\u003c)", "<"},
      {"greater-than", ">", R"(\u003e)", ">"},
      {"ampersand", "&", R"(\u0026)", "&"},
      {"invalid byte", "\xff", R"(\ufffd)", R"(\ufffd)"},
      {"line separator", "\u2028", R"(\u2028)", R"(\u2028)"},
      {"valid two-byte kept", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      // Neighbours of the special bytes that must be copied as they are.
      {"space", " ", " ", " "},
      {"bang", "!", "!", "!"},
      {"hash", "#", "#", "#"},
      {"DEL", "\x7f", "\x7f", "\x7f"},
  };
  for (const auto& sp : specials) {
    for (std::size_t len = 0; len <= 33; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        SCOPED_TRACE(std::string(sp.what) + " at " + std::to_string(at) + " of " +
                     std::to_string(len));
        const std::string head(at, 'a'), tail(len - at, 'z');
        const std::string in = head + sp.in + tail;
        EXPECT_EQ(Encoded(in, Escape::HTML), "\"" + head + sp.html + tail + "\"");
        EXPECT_EQ(Encoded(in, Escape::NoHTML), "\"" + head + sp.noHTML + tail + "\"");
      }
    }
  }
}

TEST(JSONStringScan, AppendsWhateverRoomTheOutputHad) {
  const std::string value = "a value long enough to make the output grow";
  for (std::size_t before = 0; before <= 80; ++before) {
    SCOPED_TRACE(before);
    std::string out(before, 'x');
    out.shrink_to_fit();
    AppendString(out, value, Escape::HTML);
    EXPECT_EQ(out, std::string(before, 'x') + "\"" + value + "\"");
    EXPECT_EQ(out.size(), before + value.size() + 2);
  }
}

}  // namespace
}  // namespace agent::platform::json
