#pragma once
// Which proxy a request takes, and what libcurl makes of a proxy setting:
// the environment's HTTP_PROXY, HTTPS_PROXY and NO_PROXY, the choice for one
// host, and the parse of a setting with libcurl's default ports. Pure but
// for the read of the environment and libcurl's URL parser.

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.h"

namespace agent::emit {

// The proxy settings of the environment, read once per client.
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // The variables the two proxies were read from ("HTTPS_PROXY" or
  // "https_proxy"), as messages name them; empty when unset.
  std::string httpProxyName{};
  std::string httpsProxyName{};
};

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each before its lower-case name; an
// empty value counts as unset.
ProxyEnvironment ReadProxyEnvironment();

// Why `proxy` (ProxyFor's choice for a request of `scheme`) is not used:
// "proxy setting HTTPS_PROXY holds a control character at byte N" or "...
// is not valid UTF-8 at byte N", of ErrorKind::Refused; empty when it is
// one line of UTF-8, or empty (no proxy). The value is never quoted: it may
// hold a password.
platform::Error CheckProxy(const ProxyEnvironment& env, std::string_view scheme,
                           std::string_view proxy);

// The proxy a request to `scheme`://`host`:`port` takes; empty for none.
// Local traffic never goes through a proxy, nor a host that `noProxy` names.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, const std::string& host,
                     int port);

// Whether a NO_PROXY list names `host` (as BareHost gives it) on `port`.
// Entries are separated by commas or white space; each is "*" (every host),
// a domain ("corp.example", ".corp.example" or "*.corp.example": the domain
// and its sub-domains), an IP address or a CIDR range (v4 or v6, matched
// against IP literals only, never against names), optionally followed by
// ":port" (IPv6 then in brackets) to match that port only.
bool NoProxyMatches(std::string_view list, const std::string& host, int port);

// A proxy setting as libcurl reads it.
struct ProxySetting {
  // Lower case; guessed as libcurl guesses it when none is written.
  std::string scheme;
  // As BareHost gives it.
  std::string host;
  // As written, or libcurl's default: 443 for https, 1080 for the others.
  int port = 0;
  // A SOCKS4 or SOCKS5 proxy is given an address: the target is looked up
  // on this side, after the proxy's host. Every other proxy looks it up.
  bool targetLookedUpHere = false;
};

// The setting as libcurl uses it; none when libcurl could not parse it or
// knows no proxy of its scheme (a request through it then fails).
std::optional<ProxySetting> ParseProxy(const std::string& setting);

}  // namespace agent::emit
