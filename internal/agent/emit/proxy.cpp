/*
 * Picks the proxy for a request from the environment's settings and takes a setting apart as
 * libcurl would. ReadProxyEnvironment copies the variables and their names; ProxyFor then chooses
 * between the two proxies by scheme, unless the host is local or NoProxyMatches finds it in the
 * no-proxy list. CheckProxy takes that choice with the same scheme, so that its message can name
 * the variable the value came from. ParseProxy works on a setting alone, and nothing is kept
 * between calls.
 */
#include "internal/agent/emit/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/agent/emit/rules.h"
#include "internal/platform/base/ascii.h"
#include "internal/platform/base/ip_address.h"
#include "internal/platform/base/one_line.h"

namespace agent::emit {

namespace {

// libcurl's ports for a proxy setting without one.
constexpr int kProxyPort = 1080;
constexpr int kHTTPSProxyPort = 443;

struct Variable {
  std::string name;
  std::string value;
};

// An empty value counts as unset; the upper-case name wins.
Variable FirstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return {name, value};
  }
  // Name and value are empty together, which lets CheckProxy fall back to the scheme in its
  // message.
  return {};
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment() {
  Variable http = FirstEnv("HTTP_PROXY", "http_proxy");
  Variable https = FirstEnv("HTTPS_PROXY", "https_proxy");
  return {.httpProxy = std::move(http.value),
          .httpsProxy = std::move(https.value),
          .noProxy = FirstEnv("NO_PROXY", "no_proxy").value,
          .httpProxyName = std::move(http.name),
          .httpsProxyName = std::move(https.name)};
}

// A line feed or an escape sequence in a proxy setting would otherwise go
// to libcurl, and from its messages into the log and the service status.
platform::Error CheckProxy(const ProxyEnvironment& env, std::string_view scheme,
                           std::string_view proxy) {
  const auto fault = platform::FirstLineFault(proxy);
  if (!fault) return {};
  // Every scheme but https takes the http variable, as in ProxyFor; the two must agree or the
  // message names the wrong variable.
  const std::string& name = scheme == "https" ? env.httpsProxyName : env.httpProxyName;
  return platform::Error("proxy setting " + (name.empty() ? "for " + std::string(scheme) : name) +
                             " " + platform::DescribeLineFault(*fault),
                         platform::ErrorKind::Refused);
}

std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, const std::string& host,
                     int port) {
  if (IsLocalHost(host) || NoProxyMatches(env.noProxy, host, port)) return "";
  return scheme == "https" ? env.httpsProxy : env.httpProxy;
}

namespace {

bool SamePrefix(const platform::IPAddress& a, const platform::IPAddress& b, int bits) {
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  const int rest = bits % 8;
  // A /128 leaves `whole` at 16, past an IPv6 address's last byte, so no further byte may be read.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// A whole decimal number in `text`, or -1.
int Number(std::string_view text) {
  // from_chars takes a minus sign, so "-5" comes back as -5: callers test the sign or range, not
  // for -1 alone. Trailing text and overflow give -1.
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return n;
}

// An address entry ("10.1.2.3", "10.0.0.0/8", "fd00::/8") against an IP
// literal host; nullopt when the entry is not an address at all.
std::optional<bool> MatchAddress(const std::string& entry, const std::string& host) {
  const auto slash = entry.find('/');
  const auto net = platform::ParseIPAddress(std::string_view(entry).substr(0, slash));
  if (!net) return std::nullopt;
  int bits = net->Bits();
  if (slash != std::string::npos) {
    bits = Number(std::string_view(entry).substr(slash + 1));
    // False, not nullopt: the entry is an address with a bad prefix length, and must not go on to
    // be tried as a domain.
    if (bits < 0 || bits > net->Bits()) return false;
  }
  const auto address = platform::ParseIPAddress(host);
  return address && address->family == net->family && SamePrefix(*address, *net, bits);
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
  // Port 0 is malformed here, because a return of 0 means that the entry names no port.
  if (port <= 0) return -1;
  entry.resize(colon);
  return port;
}

bool MatchEntry(std::string entry, const std::string& host, int port) {
  if (entry == "*") return true;
  const int entryPort = SplitPort(entry);
  if (entryPort < 0 || (entryPort > 0 && entryPort != port)) return false;
  if (auto address = MatchAddress(entry, host)) return *address;
  // "*.corp.example" loses its star here and its dot in the next step, so all three spellings of a
  // domain end as "corp.example".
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

std::optional<ProxySetting> ParseProxy(const std::string& setting) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<ProxySetting> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // The flags let through schemes libcurl's URL parser does not handle itself, and settings
  // without one, such as "proxy:3128"; `known` below then turns away what is not a proxy scheme.
  if (curl_url_set(url, CURLUPART_URL, setting.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, CURLU_URLDECODE) == CURLUE_OK) {
    ProxySetting p{platform::LowerASCII(scheme), BareHost(host), 0, false};
    if (curl_url_get(url, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
      p.port = std::atoi(port);
    } else {
      p.port = p.scheme == "https" ? kHTTPSProxyPort : kProxyPort;
    }
    p.targetLookedUpHere = p.scheme == "socks" || p.scheme == "socks4" || p.scheme == "socks5";
    const bool known = p.targetLookedUpHere || p.scheme == "http" || p.scheme == "https" ||
                       p.scheme == "socks4a" || p.scheme == "socks5h";
    if (known) out = std::move(p);
  }
  // Reached on every path once `url` exists; a part never fetched is still null, which curl_free
  // accepts.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  return out;
}

}  // namespace agent::emit
