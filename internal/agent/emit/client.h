#pragma once
// The events API client: one HTTP POST of one request body per call,
// authenticated with the agent's bearer token. It moves the body's bytes as
// given and never looks into them (the body is written in run/wire.h).
// Thread safety: Send may be called from several threads; the calls share
// one connection pool and take turns, one transfer at a time.

#include <chrono>
#include <memory>
#include <string>

#include "internal/agent/emit/redact.h"
#include "internal/platform/base/error.h"
#include "internal/platform/base/mutex.h"
#include "internal/platform/base/thread_annotations.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

// What a Client's calls share, and which requests they make (engine.h).
class Engine;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts `body` to BaseURL + EventsPath, as "application/json". Empty on a 2xx status; else
  // "emit: post events: status N", or "emit: post events: <failure>" when
  // no response arrived (of ErrorKind::Cancelled, TimedOut or Refused where
  // that is why). The token never appears in an error.
  platform::Error Send(const platform::Context& ctx, const std::string& body) const;

  // The time limit of one Send, as NewClient was given it.
  std::chrono::nanoseconds TimeLimit() const;

  const std::string BaseURL;
  const std::string EventsPath;

 private:
  friend std::unique_ptr<Client> NewClient(std::string baseURL, std::string eventsPath,
                                           std::string token, std::chrono::nanoseconds timeout,
                                           std::string pin);
  // `tokenRefusal` is CheckToken's of `token`.
  Client(std::string baseURL, std::string eventsPath, std::string token,
         platform::Error tokenRefusal, std::chrono::nanoseconds timeout, std::string pin);

  platform::Error StatusError(int status) const EXCLUDES(statusMu_);

  std::unique_ptr<Engine> engine_;
  Redactor redact_;
  // Why every Send fails before it begins (a target that cannot be
  // requested, a token that cannot be sent, a pin that is not one); empty
  // when none.
  const platform::Error refused_;
  // The failure of the last status that was not a success (StatusError).
  mutable platform::Mutex statusMu_;
  mutable int lastStatus_ GUARDED_BY(statusMu_) = 0;
  mutable platform::Error lastStatusError_ GUARDED_BY(statusMu_);
};

// Posts go to `baseURL` + `eventsPath` as given, within `timeout`. The
// defaults are the caller's (the configuration's): a timeout of zero or
// less, or one longer than platform::kLongestDuration, is the caller's fault
// (asserted: configured seconds come through platform::ClampedSeconds). The
// target and the token are checked here, once; opens no connection.
// A non-empty `pin` (tls.pin_sha256: "sha256//BASE64", or several joined by
// ";", see CheckPin) pins the public key of every server a post reaches over
// TLS, on top of the verification of its chain, which stays on; a post then
// fails when the key differs, and over plain http. A `pin` that is not one
// fails every Send, as a refused target does.
std::unique_ptr<Client> NewClient(std::string baseURL, std::string eventsPath, std::string token,
                                  std::chrono::nanoseconds timeout, std::string pin = {});

}  // namespace agent::emit
