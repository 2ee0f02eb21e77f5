// IP literals as every rule of the client reads them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/ip_address.h"

namespace agent::platform {
namespace {

using Family = IPAddress::Family;

TEST(IPAddress, ReadsLiteralsAndNothingElse) {
  struct Case {
    std::string_view what, text;
    std::optional<Family> family;
    unsigned char first, last;
  };
  const Case cases[] = {
      {"dotted IPv4", "192.0.2.7", Family::V4, 192, 7},
      {"IPv6", "2001:db8::7", Family::V6, 0x20, 7},
      {"IPv4 mapped into IPv6 is IPv6", "::ffff:127.0.0.1", Family::V6, 0, 1},
      {"a host name", "backend.test", std::nullopt, 0, 0},
      {"brackets are the URL's, not the address's", "[::1]", std::nullopt, 0, 0},
      {"a scope is not read", "fe80::1%eth0", std::nullopt, 0, 0},
      {"a shortened IPv4 form inet_aton would take", "127.1", std::nullopt, 0, 0},
      {"empty", "", std::nullopt, 0, 0},
      {"a NUL makes no address of what comes before it", std::string_view("10.0.0.1\0x", 10),
       std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ip = ParseIPAddress(c.text);
    ASSERT_EQ(ip.has_value(), c.family.has_value());
    if (!ip) continue;
    EXPECT_EQ(ip->family, *c.family);
    EXPECT_EQ(ip->Bits(), *c.family == Family::V4 ? 32 : 128);
    EXPECT_EQ(ip->bytes[0], c.first);
    EXPECT_EQ(ip->bytes[ip->Bits() / 8 - 1], c.last);
  }
}

// A view is read to its end and no further: the bytes after it in the
// same buffer are not part of the address.
TEST(IPAddress, AViewIsReadToItsEnd) {
  const std::string text = "192.0.2.77";
  const auto ip = ParseIPAddress(std::string_view(text).substr(0, 9));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->bytes[3], 7);
  EXPECT_EQ(ParseIPAddress("192.0.2.7"), ip);
}

}  // namespace
}  // namespace agent::platform
