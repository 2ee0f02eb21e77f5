#include "internal/agent/emit/engine.h"

#include <utility>

#include "internal/platform/base/mutex.h"

namespace agent::emit {

using platform::Error;
using platform::ErrorKind;

Engine::Engine(std::chrono::nanoseconds limit, std::string target, std::string token,
               const HandleOptions& options)
    : timeout_(std::chrono::duration_cast<Clock::duration>(limit)),
      limit_(CeilMillis(timeout_)),
      proxy_(ReadProxyEnvironment()),
      roots_(tls::RootsFromEnvironment()),
      targetText_(std::move(target)),
      haveToken_(!token.empty()),
      pinned_(!options.pin.empty()),
      transfer_(roots_, std::move(token), options),
      pool_(options.idlePeriod) {
  targetParsed_ = target_.Set(targetText_);
  if (targetParsed_ == CURLUE_OK) {
    targetProxy_ = ProxyFor(proxy_, target_.Scheme(), target_.Host(), target_.Port());
    targetRefusal_ = CheckTarget(target_.Scheme(), target_.Host(), targetText_);
    // A redirect's names may fill the shared lookups; these two never wait
    // for them.
    for (const HostPort& name : NamesToResolve(target_.Host(), target_.Port(), targetProxy_)) {
      transfer_.AlwaysLookUp(name.host);
    }
  }
  pool_.OnLookupDue([this] { BeginDueLookups(); });
}

void Engine::BeginDueLookups() {
  platform::MutexLock lock(pool_.Mu());
  transfer_.BeginDueLookups(pool_);
}

std::expected<int, Error> Engine::Post(const platform::Context& ctx, const std::string& body) {
  platform::MutexLock lock(pool_.Mu());
  if (!transfer_.Ready() || pool_.Multi() == nullptr) {
    return std::unexpected(Error("HTTP client could not be initialised"));
  }
  auto status = FollowRedirects(Call{ctx, body, Clock::now() + timeout_, limit_});
  // Whatever the outcome, a connection may now sit in the pool.
  pool_.MarkIdle();
  return status;
}

std::expected<int, Error> Engine::FollowRedirects(const Call& call) {
  // The target is parsed once for every call; a redirect works on a copy.
  const URL* url = &target_;
  std::string location;
  std::string_view text = targetText_;
  TokenRule tokens(haveToken_, url->Host());
  Request request;
  for (int n = 1;; ++n) {
    if (auto err =
            url == &target_ ? targetRefusal_ : CheckTarget(url->Scheme(), url->Host(), text)) {
      return std::unexpected(err);
    }
    if (auto err = CheckPinnedScheme(pinned_, url->Scheme())) return std::unexpected(err);
    // The token goes to the first host and its sub-domains, never in clear
    // after https.
    request.authorize = tokens.Allow(url->Scheme(), url->Host());
    auto response = SendRequest(call, *url, request);
    if (!response) return std::unexpected(response.error());
    if (!IsRedirect(response->status) || response->location.empty()) return response->status;
    if (n == kMaxRequests) {
      return std::unexpected(Error("stopped after " + std::to_string(kMaxRequests) + " redirects"));
    }
    location = std::move(response->location);
    text = location;
    // The first redirect of a call starts from a copy of the target.
    if (url == &target_ || !redirected_) redirected_.emplace(*url);
    url = &*redirected_;
    if (CURLUcode rc = redirected_->Resolve(location); rc != CURLUE_OK) {
      return std::unexpected(
          Error::Wrap("failed to parse Location header", redirected_->Failure(rc)));
    }
    request.post = PostAfterRedirect(response->status, request.post);
  }
}

// Over HTTP/2 the transfer learns an answer that came before the whole body
// went out, and nothing is posted again. Only where the stream closed before
// the body went out with no answer (ErrorKind::Unsent, which some libcurl
// versions give: see the README's library versions) can the request not
// have been taken: then one fresh attempt over HTTP/1.1, on a new
// connection, within the same call, learns the true status where the server
// offers HTTP/1.1; where it does not, the message says what happened.
std::expected<Response, Error> Engine::SendRequest(const Call& call, const URL& url,
                                                   const Request& request) {
  const std::string proxy = ProxyOf(url);
  if (auto err = CheckProxy(proxy_, url.Scheme(), proxy)) return std::unexpected(err);
  const Destination to{url, proxy};
  auto response = transfer_.Attempt(call, pool_, to, request, Version::Preferred);
  if (response || !response.error().Is(ErrorKind::Unsent)) return response;
  auto again = transfer_.Attempt(call, pool_, to, request, Version::HTTP11);
  if (again) return again;
  return std::unexpected(
      Error::Wrap("the server closed the HTTP/2 stream before the request body was sent; "
                  "over HTTP/1.1",
                  again.error()));
}

std::string Engine::ProxyOf(const URL& url) const {
  if (&url == &target_) return targetProxy_;
  return ProxyFor(proxy_, url.Scheme(), url.Host(), url.Port());
}

}  // namespace agent::emit
