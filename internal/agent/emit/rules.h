#pragma once
// The client's rules, as pure functions over plain values: which targets may
// be requested, how a redirect is followed and who is given the token, which
// header values may be sent (the proxy's rules are proxy.h's). Nothing here opens
// a socket or touches a transfer, so every rule can be checked by a table.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/error.h"
namespace agent::emit {

// At most this many requests are made per call, redirects included.
inline constexpr int kMaxRequests = 10;

// A host as compared by the rules: lower case, IPv6 brackets removed.
std::string BareHost(std::string_view host);

// localhost, 127.0.0.0/8 and ::1 (also as a v4-mapped address).
bool IsLocalHost(const std::string& host);

bool SameHostOrSubdomain(std::string_view host, std::string_view first);

// The length of the scheme and its colon at the start of `url`; 0 when it
// does not begin with one.
std::size_t SchemeLength(std::string_view url);

// True when `url` begins with a scheme that is not followed by "//" and a
// non-empty authority ("http:/host", "http:host", "http:///x", "http://:80"):
// such a URL has no host, whatever a lenient parser makes of it. False for a
// reference without a scheme, which is resolved against a base.
bool MissingAuthority(std::string_view url);

// "no host in request URL". This and the other checks below fail with
// ErrorKind::Refused: nothing was sent, and the same request never will be.
platform::Error NoHost();

// Only http and https may be requested, and only with a host. `scheme` and
// `host` are the parsed parts (as BareHost gives it); `text` is the URL as
// written.
platform::Error CheckTarget(std::string_view scheme, std::string_view host, std::string_view text);

// A header value may hold any byte but the control characters; the tab is
// allowed.
bool ValidHeaderValue(std::string_view value);

// What libcurl can put into one request's header block; a longer token
// would fail there with nothing but "Out of memory".
inline constexpr std::size_t kMaxRequestHeaderBytes = std::size_t{1} << 20;
// Room kept for the request line and the other header lines.
inline constexpr std::size_t kOtherHeaderBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxAuthorizationBytes = kMaxRequestHeaderBytes - kOtherHeaderBytes;
inline constexpr std::size_t kBearerPrefixBytes = sizeof "Bearer " - 1;
// The longest token that can be sent: 983,033 bytes.
inline constexpr std::size_t kMaxTokenBytes = kMaxAuthorizationBytes - kBearerPrefixBytes;

// Why `token` cannot be sent as "Authorization: Bearer <token>"; empty when
// it can: a header value of at most kMaxTokenBytes. The message never holds
// the token.
platform::Error CheckToken(std::string_view token);

// Why `pin` is not a public key pin that libcurl checks
// (CURLOPT_PINNEDPUBLICKEY); empty when it is, or when it is empty (nothing
// pinned). A pin is "sha256//" followed by the standard base64 of a SHA-256
// digest (44 characters, one "=" at the end); several, separated by ";",
// allow any of their keys, at most kMaxPins of them. libcurl would take any
// other value for the name of a key file, so nothing else is passed on.
platform::Error CheckPin(std::string_view pin);

// The most pins one list may hold. A list carries the keys of a rollover
// (the key in use and the next, perhaps a spare for each site), a handful;
// every pin added is one more key the agent accepts. libcurl sets its own
// limit, by version: 7.88 took a list of 5,001 pins, while 8.14 fails every
// post, whichever pin matches, once the list passes about 9 KB (some 200
// pins). 64 pins are 3,391 bytes, well within both.
inline constexpr std::size_t kMaxPins = 64;

// A pinned public key is held on TLS alone: with one, a request over plain
// http is refused (the target's, or where a redirect leads).
platform::Error CheckPinnedScheme(bool pinned, std::string_view scheme);

bool IsRedirect(int status);

// One request of a call: the first POST or a redirect that follows it.
struct Request {
  bool post = true;
  bool authorize = false;
};

// Which requests of one call carry the token: only when there is one, only
// to the first request's host or a sub-domain of it, and never over plain
// http once a request of the call has gone over https (the token would
// travel in clear on a downgrade).
class TokenRule {
 public:
  // `firstHost` outlives the rule: a temporary string is refused.
  TokenRule(bool haveToken, std::string_view firstHost);
  TokenRule(bool haveToken, std::string&& firstHost) = delete;
  // Asked once per request, in order.
  bool Allow(std::string_view scheme, std::string_view host);

 private:
  bool haveToken_;
  std::string_view firstHost_;
  bool wentOverTLS_ = false;
};

// The method after a redirect answer `status` to a request that was a POST
// when `post`: 301, 302 and 303 turn it into a GET; 307 and 308 keep it.
bool PostAfterRedirect(int status, bool post);

}  // namespace agent::emit
