#pragma once
// What the client's output may show of a URL: every message that may quote
// the target, a proxy setting or any other URL goes through here, so that
// no user name, password or other user information written into one
// reaches a log or the service status. (The configuration decoders' rule
// for a value they quote is platform/base/redact.h's.)
// Thread safety: a Redactor is immutable once made.

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/emit/proxy.h"
#include "internal/platform/base/error.h"

namespace agent::emit {

// The user information ("user:password") written into a URL or a proxy
// setting, as written and percent-decoded; none when there is none. Taken
// up to the last "@", so that an unescaped "/" in a password cannot hide it.
std::vector<std::string> Credentials(std::string_view url);

// `message` with every one of `secrets` and the user information of every
// "//user:password@" in it replaced by "***".
std::string Redact(std::string_view message, const std::vector<std::string>& secrets);

// "scheme://host[:port]" of `url`: no user name, password, path, query or
// fragment. User information is whatever stands before the last "@", as
// Credentials takes it, so that a password with an unescaped "/" is never
// shown; at worst part of a path is left out as well. What the service
// status names as where batches go.
std::string RedactedOrigin(std::string_view url);

// The secrets of one client: the user information of its target and of the
// proxy settings of its environment, gathered once.
class Redactor {
 public:
  Redactor(std::string_view target, const ProxyEnvironment& proxy);

  // `failure` with none of the secrets, nor any other URL's user
  // information, in its text; of the first kind found along its chain.
  // Unchanged, cause and all, when there was nothing to hide.
  platform::Error Failure(const platform::Error& failure) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace agent::emit
