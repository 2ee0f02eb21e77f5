#include "internal/agent/emit/client.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "internal/agent/emit/rules.h"
#include "internal/agent/emit/transfer.h"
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
  auto status = http_->Exchange(ctx, body, Token);
  if (!status) {
    return Error::Wrap(kFailurePrefix,
                       WithoutCredentials(status.error(), http_->TargetText(), http_->Env().proxy));
  }
  if (*status >= 200 && *status <= 299) return {};
  return Error(std::string(kFailurePrefix) + ": status " + std::to_string(*status));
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
