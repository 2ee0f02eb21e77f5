/*
 * Decides from plain text and numbers whether a target, token or pin list is acceptable and what a
 * redirect does to the method and the token. Each Error check returns an empty Error to accept and
 * ErrorKind::Refused otherwise, its first failing test choosing the message. Schemes and hosts are
 * compared byte for byte, so callers pass them in lower case, hosts without brackets. Only
 * TokenRule keeps state between calls, so its answers depend on the order of the requests.
 */
#include "internal/agent/emit/rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/platform/base/ascii.h"
#include "internal/platform/base/ip_address.h"
#include "internal/platform/base/quote.h"

namespace agent::emit {

using platform::Error;
using platform::ErrorKind;

std::string BareHost(std::string_view host) {
  // The size is tested first because front() and back() are undefined on an empty view. "[]"
  // becomes an empty host, which CheckTarget refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return platform::LowerASCII(host);
}

bool IsLocalHost(const std::string& host) {
  if (host == "localhost") return true;
  const auto ip = platform::ParseIPAddress(host);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->family == platform::IPAddress::Family::V4) return b[0] == 127;
  // ::1, or 127.0.0.0/8 mapped into IPv6 (::ffff:127.x.y.z).
  constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (b == kLoopback) return true;
  // The 12 prefix bytes put the embedded IPv4 address at b[12] to b[15], so b[12] is its first
  // number.
  return std::equal(kMapped.begin(), kMapped.end(), b.begin()) && b[12] == 127;
}

bool SameHostOrSubdomain(std::string_view host, std::string_view first) {
  if (host == first) return true;
  // The strict size test keeps the index below in range. Against "example.com", "api.example.com"
  // has its dot at 15 - 11 - 1 = 3, while "badexample.com" has a "d" at 2 and is rejected.
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

std::size_t SchemeLength(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  if (!std::isalpha(static_cast<unsigned char>(url.front()))) return 0;
  // The lambda takes unsigned char because isalnum is undefined for negative values, which bytes
  // above 0x7f may be as plain char.
  const bool isScheme = std::all_of(url.begin(), url.begin() + colon, [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  return isScheme ? colon + 1 : 0;
}

// curl takes "http:/x" and "http:///x" for the host "x"; neither has an
// authority, so neither has a host.
bool MissingAuthority(std::string_view url) {
  const std::size_t scheme = SchemeLength(url);
  if (scheme == 0) return false;
  if (url.substr(scheme, 2) != "//") return true;
  std::string_view authority = url.substr(scheme + 2);
  // Cut before the search for "@", so that one in a path or query is not taken for the end of the
  // user info.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority.empty() || authority.front() == ':';
}

Error NoHost() { return Error("no host in request URL", ErrorKind::Refused); }

Error CheckTarget(std::string_view scheme, std::string_view host, std::string_view text) {
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported protocol scheme " + platform::Quote(scheme), ErrorKind::Refused);
  }
  if (host.empty() || MissingAuthority(text)) return NoHost();
  return {};
}

// Anything else could end the header line early and inject more.
bool ValidHeaderValue(std::string_view value) {
  // As unsigned char, bytes from 0x80 up pass; as a signed char they would compare below 0x20.
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

Error CheckToken(std::string_view token) {
  if (!ValidHeaderValue(token)) {
    return Error("invalid header value for \"Authorization\"", ErrorKind::Refused);
  }
  const std::size_t value = kBearerPrefixBytes + token.size();
  if (value > kMaxAuthorizationBytes) {
    return Error("Authorization header too large (" + std::to_string(value) + " bytes, at most " +
                     std::to_string(kMaxAuthorizationBytes) + ")",
                 ErrorKind::Refused);
  }
  return {};
}

namespace {

constexpr std::string_view kPinPrefix = "sha256//";
// The base64 of 32 bytes: 42 characters of 6 bits, one of 4 (its low two bits
// zero) and the padding.
constexpr std::size_t kPinDigits = 44;

bool Base64Digit(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
}

// A base64 digit whose two low bits are zero: the last of 32 bytes.
bool LastDigitOf32Bytes(char c) {
  return std::string_view("AEIMQUYcgkosw048").find(c) != std::string_view::npos;
}

bool IsOnePin(std::string_view pin) {
  if (!pin.starts_with(kPinPrefix)) return false;
  const std::string_view digits = pin.substr(kPinPrefix.size());
  if (digits.size() != kPinDigits || digits.back() != '=') return false;
  return std::all_of(digits.begin(), digits.end() - 2, Base64Digit) &&
         LastDigitOf32Bytes(digits[kPinDigits - 2]);
}

}  // namespace

Error CheckPin(std::string_view pin) {
  std::size_t pins = 0;
  // A single pin of 52 characters ends with start at 53, past the size. With a trailing ";" the
  // size is 53 too, so one more, empty piece is checked and refused.
  for (std::size_t start = 0; !pin.empty() && start <= pin.size();) {
    if (++pins > kMaxPins) {
      return Error("public key pin list holds more than " + std::to_string(kMaxPins) + " pins",
                   ErrorKind::Refused);
    }
    const std::size_t end = std::min(pin.find(';', start), pin.size());
    if (!IsOnePin(pin.substr(start, end - start))) {
      return Error(
          "public key pin is not sha256// followed by the base64 of a SHA-256 digest "
          "(44 characters)",
          ErrorKind::Refused);
    }
    start = end + 1;
  }
  return {};
}

Error CheckPinnedScheme(bool pinned, std::string_view scheme) {
  if (!pinned || scheme == "https") return {};
  return Error("plain http refused: a public key is pinned", ErrorKind::Refused);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

TokenRule::TokenRule(bool haveToken, std::string_view firstHost)
    : haveToken_(haveToken), firstHost_(firstHost) {}

// After https to the first host and https to another, plain http back to the first is denied, but
// https to it is allowed again.
bool TokenRule::Allow(std::string_view scheme, std::string_view host) {
  const bool tls = scheme == "https";
  const bool downgraded = wentOverTLS_ && !tls;
  // Recorded even when this request gets no token, since any https request makes later plain http
  // a downgrade.
  wentOverTLS_ = wentOverTLS_ || tls;
  return haveToken_ && !downgraded && SameHostOrSubdomain(host, firstHost_);
}

// Relies on `status` having passed IsRedirect, where only 307 and 308 exceed 303. Once a request
// is a GET, a later 307 keeps it one.
bool PostAfterRedirect(int status, bool post) { return post && status > 303; }

}  // namespace agent::emit
