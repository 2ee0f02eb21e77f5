#pragma once
// The events API client: one HTTP POST of one JSON batch per call,
// authenticated with the agent's bearer token.
// Thread safety: Send may be called from several threads; the calls share
// one connection pool and take turns, one transfer at a time.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/error.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

inline constexpr const char* kDefaultEventsPath = "/v1/agent/events";
// The time limit of one Send when none is configured.
inline constexpr std::chrono::seconds kDefaultTimeout{10};

// The request body: {"agent_id","sent_at","events"} in that order.
struct Batch {
  std::string AgentID;
  std::string SentAt;
  // One already encoded JSON object per event, in order.
  std::vector<std::string> Events;
};

// Writes the batch's compact JSON body into `out` (cleared first).
void EncodeBatch(const Batch& batch, std::string& out);

// The transport behind a Client (http.h).
class HTTP;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts the batch to BaseURL + EventsPath. Empty on a 2xx status; else
  // "emit: post events: status N", or "emit: post events: <failure>" when
  // no response arrived. The token never appears in an error.
  platform::Error Send(const platform::Context& ctx, const Batch& batch) const;

  const std::string BaseURL;
  const std::string EventsPath;
  const std::string Token;

 private:
  friend std::unique_ptr<Client> NewClient(std::string baseURL, std::string eventsPath,
                                           std::string token, std::chrono::nanoseconds timeout);
  Client(std::string baseURL, std::string eventsPath, std::string token,
         std::chrono::nanoseconds timeout);

  std::unique_ptr<HTTP> http_;
};

// An empty events path becomes kDefaultEventsPath; a timeout of zero or less
// becomes kDefaultTimeout; one longer than platform::kLongestDuration is the
// caller's fault (asserted: configured seconds come through
// platform::ClampedSeconds). Validates nothing and opens no connection.
std::unique_ptr<Client> NewClient(std::string baseURL, std::string eventsPath, std::string token,
                                  std::chrono::nanoseconds timeout);

}  // namespace agent::emit
