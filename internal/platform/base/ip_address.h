#pragma once
// IP literals read once, for every rule that asks what a host or an address
// is: the local host, the proxy's NO_PROXY ranges, whether a name needs a
// lookup, whether a connection's address is still in an answer.

#include <array>
#include <optional>
#include <string_view>

namespace agent::platform {

// An IPv4 or IPv6 address, its bytes in network order (IPv4 in the first
// four).
struct IPAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<unsigned char, 16> bytes{};
  // 32 or 128: the longest prefix of the family.
  int Bits() const { return family == Family::V4 ? 32 : 128; }
  bool operator==(const IPAddress&) const = default;
};

// `text` as the C library's inet_pton reads it: dotted IPv4 ("192.0.2.7")
// or IPv6 ("2001:db8::7", "::ffff:192.0.2.7"), without brackets or a
// scope; nullopt for anything else, a host name among them.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

}  // namespace agent::platform
