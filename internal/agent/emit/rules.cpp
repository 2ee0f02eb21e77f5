#include "internal/agent/emit/rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/platform/base/ascii.h"
#include "internal/platform/base/quote.h"

namespace agent::emit {

using platform::Error;

std::string BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return platform::LowerASCII(host);
}

bool IsLocalHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool SameHostOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  return host.size() > first.size() && host.ends_with("." + first);
}

namespace {

// The length of the scheme and its colon at the start of `url`; 0 when it
// does not begin with one.
std::size_t SchemeLength(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  if (!std::isalpha(static_cast<unsigned char>(url.front()))) return 0;
  const bool isScheme = std::all_of(url.begin(), url.begin() + colon, [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  return isScheme ? colon + 1 : 0;
}

}  // namespace

// curl takes "http:/x" and "http:///x" for the host "x"; neither has an
// authority, so neither has a host.
bool MissingAuthority(std::string_view url) {
  const std::size_t scheme = SchemeLength(url);
  if (scheme == 0) return false;
  if (url.substr(scheme, 2) != "//") return true;
  std::string_view authority = url.substr(scheme + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority.empty() || authority.front() == ':';
}

Error NoHost() { return Error("no host in request URL"); }

Error CheckTarget(std::string_view scheme, std::string_view host, std::string_view text) {
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported protocol scheme " + platform::Quote(scheme));
  }
  if (host.empty() || MissingAuthority(text)) return NoHost();
  return {};
}

// Anything else could end the header line early and inject more.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

Error CheckToken(std::string_view token) {
  if (!ValidHeaderValue(token)) return Error("invalid header value for \"Authorization\"");
  const std::size_t value = kBearerPrefixBytes + token.size();
  if (value > kMaxAuthorizationBytes) {
    return Error("Authorization header too large (" + std::to_string(value) + " bytes, at most " +
                 std::to_string(kMaxAuthorizationBytes) + ")");
  }
  return {};
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

TokenRule::TokenRule(bool haveToken, std::string firstHost)
    : haveToken_(haveToken), firstHost_(std::move(firstHost)) {}

bool TokenRule::Allow(std::string_view scheme, const std::string& host) {
  const bool tls = scheme == "https";
  const bool downgraded = wentOverTLS_ && !tls;
  wentOverTLS_ = wentOverTLS_ || tls;
  return haveToken_ && !downgraded && SameHostOrSubdomain(host, firstHost_);
}

bool PostAfterRedirect(int status, bool post) { return post && status > 303; }

std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, const std::string& host,
                     int port) {
  if (IsLocalHost(host) || NoProxyMatches(env.noProxy, host, port)) return "";
  return scheme == "https" ? env.httpsProxy : env.httpProxy;
}

namespace {

// An IPv4 or IPv6 address in network order, with its length in bits.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

std::optional<Address> ParseAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.bits = 32;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

bool SamePrefix(const Address& a, const Address& b, int bits) {
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// A whole decimal number in `text`, or -1.
int Number(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return n;
}

// An address entry ("10.1.2.3", "10.0.0.0/8", "fd00::/8") against an IP
// literal host; nullopt when the entry is not an address at all.
std::optional<bool> MatchAddress(const std::string& entry, const std::string& host) {
  const auto slash = entry.find('/');
  const auto net = ParseAddress(entry.substr(0, slash));
  if (!net) return std::nullopt;
  int bits = net->bits;
  if (slash != std::string::npos) {
    bits = Number(std::string_view(entry).substr(slash + 1));
    if (bits < 0 || bits > net->bits) return false;
  }
  const auto address = ParseAddress(host);
  return address && address->bits == net->bits && SamePrefix(*address, *net, bits);
}

std::string WithoutTrailingDot(std::string s) {
  if (s.size() > 1 && s.back() == '.') s.pop_back();
  return s;
}

// Splits a trailing ":port" off an entry ("host:8443", "[::1]:8443"); a
// bare IPv6 address keeps its colons. 0 when no port is given, -1 when the
// entry is malformed.
int SplitPort(std::string& entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string::npos) return -1;
    const std::string_view rest = std::string_view(entry).substr(close + 1);
    int port = 0;
    if (!rest.empty()) {
      port = rest.starts_with(':') ? Number(rest.substr(1)) : -1;
      if (port <= 0) return -1;
    }
    entry = entry.substr(1, close - 1);
    return port;
  }
  const auto colon = entry.find(':');
  if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) return 0;
  const int port = Number(std::string_view(entry).substr(colon + 1));
  if (port <= 0) return -1;
  entry.resize(colon);
  return port;
}

bool MatchEntry(std::string entry, const std::string& host, int port) {
  if (entry == "*") return true;
  const int entryPort = SplitPort(entry);
  if (entryPort < 0 || (entryPort > 0 && entryPort != port)) return false;
  if (auto address = MatchAddress(entry, host)) return *address;
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with('.')) entry.erase(0, 1);
  entry = WithoutTrailingDot(entry);
  if (entry.empty() || entry.find_first_of("*/[]") != std::string::npos) return false;
  return SameHostOrSubdomain(WithoutTrailingDot(host), entry);
}

}  // namespace

bool NoProxyMatches(std::string_view list, const std::string& host, int port) {
  const std::string lowered = platform::LowerASCII(list);
  std::string_view rest = lowered;
  constexpr std::string_view kSeparators = ", \t\r\n";
  for (;;) {
    const auto start = rest.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(kSeparators), rest.size());
    if (MatchEntry(std::string(rest.substr(0, end)), host, port)) return true;
    rest.remove_prefix(end);
  }
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr std::string_view kRedacted = "***";

}  // namespace

std::vector<std::string> Credentials(std::string_view url) {
  if (const std::size_t scheme = SchemeLength(url); scheme > 0 && url.substr(scheme, 2) == "//") {
    url.remove_prefix(scheme + 2);
  }
  // Up to the last "@" of all: a password written with a "/", "?" or "#"
  // unescaped still counts as one, at worst a path is kept out as well.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view userinfo = url.substr(0, at);
  std::vector<std::string> out{std::string(userinfo)};
  if (std::string decoded = PercentDecoded(userinfo); decoded != userinfo) {
    out.push_back(std::move(decoded));
  }
  return out;
}

std::string Redact(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out(message);
  // Longest first, so that no part of a longer secret is left behind.
  std::vector<std::string> sorted = secrets;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : sorted) {
    if (secret.empty()) continue;
    for (auto at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  // Any other URL's user information: from "//" to the last "@" of the
  // authority, which ends at a path, a query, a fragment, white space or a
  // quote.
  for (auto slashes = out.find("//"); slashes != std::string::npos;
       slashes = out.find("//", slashes + 2)) {
    const std::size_t begin = slashes + 2;
    const std::size_t end = std::min(out.find_first_of("/?#'\" \t\r\n<>", begin), out.size());
    const std::string_view authority = std::string_view(out).substr(begin, end - begin);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0 || authority.substr(0, at) == kRedacted) continue;
    out.replace(begin, at, kRedacted);
  }
  return out;
}

}  // namespace agent::emit
