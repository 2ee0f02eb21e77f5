#include "internal/agent/emit/rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "internal/platform/quote.h"

namespace agent::emit {

using platform::Error;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return Lower(host);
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

// curl reads "http:///x" as the host "x"; a URL whose authority is empty
// has no host, whatever a lenient parser makes of it.
bool EmptyAuthority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const bool isScheme = std::all_of(url.begin(), url.begin() + sep, [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  if (!isScheme) return false;
  std::string_view authority = url.substr(sep + 3);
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
  if (host.empty() || EmptyAuthority(text)) return NoHost();
  return {};
}

// Anything else could end the header line early and inject more.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Authorize(bool haveToken, const std::string& host, const std::string& firstHost) {
  return haveToken && SameHostOrSubdomain(host, firstHost);
}

bool PostAfterRedirect(int status, bool post) { return post && status > 303; }

std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme,
                     const std::string& host) {
  if (IsLocalHost(host)) return "";
  return scheme == "https" ? env.httpsProxy : env.httpProxy;
}

}  // namespace agent::emit
