#pragma once
// The client's rules, as pure functions over plain values: which targets may
// be requested, how a redirect is followed and who is given the token, which
// proxy a request takes, which header values may be sent. Nothing here opens
// a socket or touches a transfer, so every rule can be checked by a table.

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace agent::emit {

// At most this many requests are made per call, redirects included.
inline constexpr int kMaxRequests = 10;

std::string Lower(std::string_view s);

// A host as compared by the rules: lower case, IPv6 brackets removed.
std::string BareHost(std::string_view host);

// localhost, 127.0.0.0/8 and ::1 (also as a v4-mapped address).
bool IsLocalHost(const std::string& host);

bool SameHostOrSubdomain(const std::string& host, const std::string& first);

// True for "scheme://" followed by an empty authority (or one that is only
// user information or a port): such a URL has no host.
bool EmptyAuthority(std::string_view url);

platform::Error NoHost();

// Only http and https may be requested, and only with a host. `scheme` and
// `host` are the parsed parts (as BareHost gives it); `text` is the URL as
// written.
platform::Error CheckTarget(std::string_view scheme, std::string_view host, std::string_view text);

// A header value may hold any byte but the control characters; the tab is
// allowed.
bool ValidHeaderValue(std::string_view value);

bool IsRedirect(int status);

// One request of a call: the first POST or a redirect that follows it.
struct Request {
  bool post = true;
  bool authorize = false;
};

// Whether a request to `host` carries the token: only when there is one and
// the host is the first request's host or a sub-domain of it.
bool Authorize(bool haveToken, const std::string& host, const std::string& firstHost);

// The method after a redirect answer `status` to a request that was a POST
// when `post`: 301, 302 and 303 turn it into a GET; 307 and 308 keep it.
bool PostAfterRedirect(int status, bool post);

// The proxy settings of the environment, read once per client.
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

// The proxy a request to `scheme`://`host` takes; empty for none. Local
// traffic never goes through a proxy.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, const std::string& host);

}  // namespace agent::emit
