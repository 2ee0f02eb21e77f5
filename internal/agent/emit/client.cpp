#include "internal/agent/emit/client.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "internal/agent/emit/curl.h"
#include "internal/agent/emit/http.h"
#include "internal/agent/emit/rules.h"
#include "internal/platform/base/mutex.h"
#include "internal/platform/json/write.h"
#include "internal/platform/os/clock.h"

namespace agent::emit {

void EncodeBatch(const Batch& batch, std::string& out) {
  out.clear();
  // The body is nearly all the encoded events, whose sizes are known: one
  // allocation instead of a run of doublings. Escapes in the two short
  // fields may still make it grow once.
  std::size_t size = sizeof "{\"agent_id\":\"\",\"sent_at\":\"\",\"events\":[]}";
  size += batch.AgentID.size() + batch.SentAt.size();
  for (const auto& e : batch.Events) size += e.size() + 1;
  out.reserve(size);
  out += "{\"agent_id\":";
  platform::json::AppendString(out, batch.AgentID);
  out += ",\"sent_at\":";
  platform::json::AppendString(out, batch.SentAt);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < batch.Events.size(); ++i) {
    if (i > 0) out += ',';
    out += batch.Events[i];
  }
  out += "]}";
}

namespace {

using platform::Error;

constexpr const char* kFailurePrefix = "emit: post events";

// The failure with no user name or password of the base URL, a proxy or any
// other URL in its text (libcurl quotes a proxy setting it cannot use
// whole). Unchanged, cause and all, when there was nothing to hide.
Error WithoutCredentials(const Error& failure, const std::string& url,
                         const ProxyEnvironment& proxy) {
  std::vector<std::string> secrets = Credentials(url);
  for (const std::string* setting : {&proxy.httpProxy, &proxy.httpsProxy}) {
    for (auto& secret : Credentials(*setting)) secrets.push_back(std::move(secret));
  }
  std::string redacted = Redact(failure.Message(), secrets);
  if (redacted == failure.Message()) return failure;
  return Error(std::move(redacted));
}

}  // namespace

Client::Client(std::string baseURL, std::string eventsPath, std::string token,
               std::chrono::nanoseconds timeout)
    : BaseURL(std::move(baseURL)),
      EventsPath(std::move(eventsPath)),
      Token(std::move(token)),
      http_(std::make_unique<HTTP>(timeout, BaseURL + EventsPath)) {}

Client::~Client() = default;

Error Client::Send(const platform::Context& ctx, const Batch& batch) const {
  if (CURLUcode rc = http_->TargetParsed(); rc != CURLUE_OK) {
    // A URL without a host is well formed; it just cannot be requested.
    if (rc == CURLUE_NO_HOST) return Error::Wrap(kFailurePrefix, NoHost());
    return ParseError(rc);
  }
  std::string body;
  EncodeBatch(batch, body);
  auto status = http_->Call(ctx, body, Token);
  if (!status) {
    return Error::Wrap(kFailurePrefix,
                       WithoutCredentials(status.error(), http_->TargetText(), http_->Env().proxy));
  }
  if (*status >= 200 && *status <= 299) return {};
  return Error(std::string(kFailurePrefix) + ": status " + std::to_string(*status));
}

HTTP::HTTP(std::chrono::nanoseconds limit, std::string target, Clock::duration idlePeriod)
    : timeout_(std::chrono::duration_cast<Clock::duration>(limit)),
      targetText_(std::move(target)),
      transfer_(env_, timeout_, idlePeriod),
      pool_(idlePeriod) {
  targetParsed_ = target_.Set(targetText_);
  if (targetParsed_ == CURLUE_OK) {
    targetProxy_ = ProxyFor(env_.proxy, target_.Scheme(), target_.Host(), target_.Port());
  }
}

std::expected<int, Error> HTTP::Call(const platform::Context& ctx, const std::string& body,
                                     const std::string& token) {
  if (auto err = CheckToken(token)) return std::unexpected(err);
  platform::MutexLock lock(pool_.Mu());
  if (!transfer_.Ready() || pool_.Multi() == nullptr) {
    return std::unexpected(Error("HTTP client could not be initialised"));
  }
  auto status = FollowRedirects(ctx, body, token, Clock::now() + timeout_);
  // Whatever the outcome, a connection may now sit in the pool.
  pool_.MarkIdle();
  return status;
}

std::expected<int, Error> HTTP::FollowRedirects(const platform::Context& ctx,
                                                const std::string& body, const std::string& token,
                                                Clock::time_point deadline) {
  // The target is parsed once for every call; a redirect works on a copy.
  const URL* url = &target_;
  std::string location;
  std::string_view text = targetText_;
  TokenRule tokens(!token.empty(), url->Host());
  Request request;
  for (int n = 1;; ++n) {
    if (auto err = CheckTarget(url->Scheme(), url->Host(), text)) return std::unexpected(err);
    // The token goes to the first host and its sub-domains, never in clear
    // after https.
    request.authorize = tokens.Allow(url->Scheme(), url->Host());
    auto response = SendRequest(ctx, *url, request, body, token, deadline);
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
      return std::unexpected(Error::Wrap("failed to parse Location header", ParseError(rc)));
    }
    request.post = PostAfterRedirect(response->status, request.post);
  }
}

// Over HTTP/2 an answer may come before the whole body went out; the
// transfer learns it even where libcurl drops it (Transfer::Run), and
// nothing is posted again. Only where libcurl before 8.14 saw nothing of an
// answer when the stream closed before the body went out
// (Unanswered::StreamClosedBeforeBody) can the request not have been
// taken: then one fresh attempt of the same request over HTTP/1.1, on a new
// connection, within the same call and time limit, learns the true status
// where the server offers HTTP/1.1. Where it does not, the message says
// what happened instead of the framing-layer text.
std::expected<Response, Error> HTTP::SendRequest(const platform::Context& ctx, const URL& url,
                                                 const Request& request, const std::string& body,
                                                 const std::string& token,
                                                 Clock::time_point deadline) {
  const std::string proxy = ProxyOf(url);
  const Destination to{url, proxy};
  Unanswered why = Unanswered::Failed;
  auto response =
      transfer_.Attempt(ctx, pool_, to, request, body, token, deadline, Version::Preferred, why);
  if (response || !request.post || why != Unanswered::StreamClosedBeforeBody) return response;
  auto again =
      transfer_.Attempt(ctx, pool_, to, request, body, token, deadline, Version::HTTP11, why);
  if (again) return again;
  return std::unexpected(
      Error::Wrap("the server closed the HTTP/2 stream before the request body was sent; "
                  "over HTTP/1.1",
                  again.error()));
}

std::string HTTP::ProxyOf(const URL& url) const {
  if (&url == &target_) return targetProxy_;
  return ProxyFor(env_.proxy, url.Scheme(), url.Host(), url.Port());
}

std::unique_ptr<Client> NewClient(std::string baseURL, std::string eventsPath, std::string token,
                                  std::chrono::nanoseconds timeout) {
  if (eventsPath.empty()) eventsPath = kDefaultEventsPath;
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  assert(timeout <= platform::kLongestDuration);
  return std::unique_ptr<Client>(
      new Client(std::move(baseURL), std::move(eventsPath), std::move(token), timeout));
}

}  // namespace agent::emit
