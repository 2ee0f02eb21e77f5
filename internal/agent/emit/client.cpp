#include "internal/agent/emit/client.h"

#include <cassert>
#include <utility>

#include "internal/agent/emit/curl.h"
#include "internal/agent/emit/engine.h"
#include "internal/agent/emit/rules.h"
#include "internal/platform/os/clock.h"

namespace agent::emit {

namespace {

using platform::Error;

constexpr const char* kFailurePrefix = "emit: post events";

// The settings a target that cannot be parsed came from: the base URL
// alone when it fails on its own, else what the events path added to it.
std::string Unparsable(const std::string& baseURL) {
  URL base;
  return base.Set(baseURL) != CURLUE_OK
             ? "failed to parse api.base_url"
             : "failed to parse api.base_url followed by api.events_path";
}

// The failure of every Send of a client whose target, token or pin cannot
// be used: the target's first, as a call would meet it. A target libcurl
// cannot parse says which settings made it, the parser's words kept as the
// cause.
Error Refusal(const Engine& engine, const std::string& baseURL, const Error& token,
              const Error& pin) {
  const CURLUcode parsed = engine.TargetParsed();
  // A URL without a host is well formed; it just cannot be requested.
  if (parsed == CURLUE_NO_HOST) return Error::Wrap(kFailurePrefix, NoHost());
  if (parsed != CURLUE_OK) {
    const Error cause = engine.TargetFailure().As(platform::ErrorKind::Refused);
    return Error::Wrap(kFailurePrefix, Error::Wrap(Unparsable(baseURL), cause));
  }
  if (token) return Error::Wrap(kFailurePrefix, token);
  if (pin) return Error::Wrap(kFailurePrefix, pin);
  return {};
}

// libcurl takes a value that is not a pin for the name of a key file: such a
// value never reaches it (every Send is refused anyway).
std::string UsablePin(const std::string& pin) { return CheckPin(pin) ? std::string() : pin; }

}  // namespace

Client::Client(std::string baseURL, std::string eventsPath, std::string token, Error tokenRefusal,
               std::chrono::nanoseconds timeout, std::string pin)
    : BaseURL(std::move(baseURL)),
      EventsPath(std::move(eventsPath)),
      engine_(std::make_unique<Engine>(timeout, BaseURL + EventsPath, std::move(token),
                                       HandleOptions{.pin = UsablePin(pin)})),
      redact_(engine_->TargetText(), engine_->Proxy()),
      refused_(Refusal(*engine_, BaseURL, tokenRefusal, CheckPin(pin))) {}

Client::~Client() = default;

Error Client::Send(const platform::Context& ctx, const std::string& body) const {
  if (refused_) return refused_;
  auto status = engine_->Post(ctx, body);
  if (!status) return Error::Wrap(kFailurePrefix, redact_.Failure(status.error()));
  if (*status >= 200 && *status <= 299) return {};
  return StatusError(*status);
}

std::chrono::nanoseconds Client::TimeLimit() const { return engine_->TimeLimit(); }

// A backend that refuses one batch tends to refuse the next alike (while it
// is down, at every flush), so the failure of the last status is kept and
// shared rather than made again.
Error Client::StatusError(int status) const {
  platform::MutexLock lock(statusMu_);
  if (!lastStatusError_ || lastStatus_ != status) {
    lastStatus_ = status;
    lastStatusError_ = Error(std::string(kFailurePrefix) + ": status " + std::to_string(status));
  }
  return lastStatusError_;
}

std::unique_ptr<Client> NewClient(std::string baseURL, std::string eventsPath, std::string token,
                                  std::chrono::nanoseconds timeout, std::string pin) {
  assert(timeout > std::chrono::nanoseconds::zero() && timeout <= platform::kLongestDuration);
  // Checked here, while the token is still the caller's to read.
  Error tokenRefusal = CheckToken(token);
  return std::unique_ptr<Client>(new Client(std::move(baseURL), std::move(eventsPath),
                                            std::move(token), std::move(tokenRefusal), timeout,
                                            std::move(pin)));
}

}  // namespace agent::emit
