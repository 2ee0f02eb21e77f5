#pragma once
// The engine behind a Client: what its calls share (the time limit, the
// target parsed once, the proxy environment and the TLS roots read once,
// the body buffer, the transfer and the connection pool), and which
// requests a call makes.
//
// The ladder of one call, from the top: Post follows redirects, one request
// per URL (at most kMaxRequests); SendRequest sends a request over HTTP/2
// where offered and, when the server closed the stream before the body went
// out (ErrorKind::Unsent), once more over HTTP/1.1; Transfer::Attempt makes
// one attempt of it (transfer.h).
// Thread safety: Post may be called from several threads; the calls take
// turns under the pool's lock (pool.h).

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "internal/agent/emit/curl.h"
#include "internal/agent/emit/pool.h"
#include "internal/agent/emit/proxy.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/emit/tls.h"
#include "internal/agent/emit/transfer.h"
#include "internal/platform/base/error.h"
#include "internal/platform/base/thread_annotations.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` is the time limit of one call; `target` the URL every call
  // posts to first, parsed here, once; `token` what the transfer authorizes
  // with (checked by the caller: CheckToken); `options` what every
  // connection is held to (the pin checked by the caller: CheckPin).
  Engine(std::chrono::nanoseconds limit, std::string target, std::string token,
         const HandleOptions& options = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The outcome of parsing the target; a call is made only after success.
  CURLUcode TargetParsed() const { return targetParsed_; }
  // That outcome in words (URL::Failure), when it is not success.
  platform::Error TargetFailure() const { return target_.Failure(targetParsed_); }
  // The target as written.
  const std::string& TargetText() const { return targetText_; }
  const ProxyEnvironment& Proxy() const { return proxy_; }
  // The time limit of one call, as it was made with.
  Clock::duration TimeLimit() const { return timeout_; }

  // Posts `body` to the target in up to kMaxRequests requests,
  // following redirects, within the time limit; the final status. Fails as
  // Client::Send documents, before the prefix and the redaction it adds.
  std::expected<int, platform::Error> Post(const platform::Context& ctx, const std::string& body)
      EXCLUDES(pool_.Mu());

 private:
  std::expected<int, platform::Error> FollowRedirects(const Call& call) REQUIRES(pool_.Mu());
  std::expected<Response, platform::Error> SendRequest(const Call& call, const URL& url,
                                                       const Request& request) REQUIRES(pool_.Mu());
  std::string ProxyOf(const URL& url) const;
  void BeginDueLookups() EXCLUDES(pool_.Mu());

  const Clock::duration timeout_;
  // As messages name it.
  const std::chrono::milliseconds limit_;
  const ProxyEnvironment proxy_;
  const tls::Roots roots_;
  const std::string targetText_;
  URL target_;
  CURLUcode targetParsed_ = CURLUE_OK;
  // Where requests to the target go (see ProxyFor): the environment and
  // the target never change.
  std::string targetProxy_;
  // Why the target cannot be requested (CheckTarget), found once; empty
  // when it can.
  platform::Error targetRefusal_;
  const bool haveToken_;
  const bool pinned_;
  // Where the last redirect of a call led; the handle outlives the request,
  // as libcurl needs (see Transfer::Configure).
  std::optional<URL> redirected_ GUARDED_BY(pool_.Mu());
  // Made before the pool and destroyed after it: the closer has stopped
  // before the handle goes.
  Transfer transfer_ GUARDED_BY(pool_.Mu());
  Pool pool_;
};

}  // namespace agent::emit
