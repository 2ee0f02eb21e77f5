#pragma once
// The transport of one Client: the target parsed once, the environment read
// once, the connection pool and the handle, and the policy of a call.
//
// The ladder of one call, from the top: Call follows redirects, one request
// per URL (at most kMaxRequests); SendRequest sends a request over HTTP/2
// where offered and, when the server closed the stream before the body went
// out, once more over HTTP/1.1; Transfer::Attempt makes one attempt of it,
// again with the resolver's addresses when libcurl needed a lookup; and
// Transfer::Run drives one libcurl transfer in the multi loop.
// Thread safety: Call may be called from several threads; the calls take
// turns under the pool's lock (pool.h).

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "internal/agent/emit/curl.h"
#include "internal/agent/emit/pool.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/emit/transfer.h"
#include "internal/platform/base/error.h"
#include "internal/platform/base/thread_annotations.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

class HTTP {
 public:
  using Clock = std::chrono::steady_clock;

  // `target` is the URL every call posts to first; it is parsed here, once.
  // `idlePeriod` is the pool's (kIdleConnectionLimit but in tests).
  HTTP(std::chrono::nanoseconds limit, std::string target,
       Clock::duration idlePeriod = kIdleConnectionLimit);
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  // The outcome of parsing the target; a call is made only after success.
  CURLUcode TargetParsed() const { return targetParsed_; }
  // The target as written.
  const std::string& TargetText() const { return targetText_; }
  const Environment& Env() const { return env_; }

  // Posts `body` to the target in up to kMaxRequests requests, following
  // redirects, within the time limit; the final status. Fails as Send
  // documents, before the prefix and the redaction Send adds.
  std::expected<int, platform::Error> Call(const platform::Context& ctx, const std::string& body,
                                           const std::string& token) EXCLUDES(pool_.Mu());

 private:
  std::expected<int, platform::Error> FollowRedirects(const platform::Context& ctx,
                                                      const std::string& body,
                                                      const std::string& token,
                                                      Clock::time_point deadline)
      REQUIRES(pool_.Mu());
  std::expected<Response, platform::Error> SendRequest(
      const platform::Context& ctx, const URL& url, const Request& request, const std::string& body,
      const std::string& token, Clock::time_point deadline) REQUIRES(pool_.Mu());
  std::string ProxyOf(const URL& url) const;

  const Clock::duration timeout_;
  const Environment env_;
  const std::string targetText_;
  URL target_;
  CURLUcode targetParsed_ = CURLUE_OK;
  // Where requests to the target go (see ProxyFor): the environment and
  // the target never change.
  std::string targetProxy_;
  // Where the last redirect of a call led; the handle outlives the request,
  // as libcurl needs (see Transfer::Configure).
  std::optional<URL> redirected_ GUARDED_BY(pool_.Mu());
  // Made before the pool and destroyed after it: the closer has stopped
  // before the handle goes.
  Transfer transfer_ GUARDED_BY(pool_.Mu());
  Pool pool_;
};

}  // namespace agent::emit
