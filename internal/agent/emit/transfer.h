#pragma once
// One request on the client's libcurl handle: the options of that request,
// the multi loop that drives it within the call's time limit, and the
// parsing of the response's headers. Which requests a call makes (redirects,
// the HTTP/1.1 attempt) is the call's business (http.h).

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "internal/agent/emit/curl.h"
#include "internal/agent/emit/pool.h"
#include "internal/agent/emit/resolve.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/emit/tls.h"
#include "internal/platform/base/error.h"
#include "internal/platform/base/thread_annotations.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

// What the environment says about proxies and trust roots, read once when
// the client is made so that every call behaves alike.
struct Environment {
  Environment();
  ProxyEnvironment proxy;
  tls::Roots roots;
};

// What the header callback learns about the response being received.
struct Response {
  int status = 0;
  std::string location;
  // The blank line after a final (non-1xx) status has been seen.
  bool complete = false;
};

// The request body of one transfer, and how many requests libcurl began
// with it (see BeginRequest in transfer.cpp: only the first may go out).
struct Upload {
  const std::string& body;
  int requests = 0;
};

// The HTTP version a request is sent with: HTTP/2 when the server offers it
// in the TLS handshake, or HTTP/1.1 alone.
enum class Version { Preferred, HTTP11 };

// Why a transfer ended without a response, where the call acts on it.
enum class Unanswered {
  Failed,
  // Over HTTP/2 the server closed the stream before the whole request body
  // had gone out, and nothing of an answer was seen (libcurl before 8.14
  // only; see transfer.cpp).
  StreamClosedBeforeBody,
};

// Whether libcurl may look a name up itself during one request (see
// resolve.h), and whether it asked to.
struct LookupGate {
  bool refuse = true;
  bool refused = false;
};

// Where one request goes and what it carries.
struct Destination {
  // Kept alive by the caller until the next request sets another: libcurl
  // holds on to the handle.
  const URL& url;
  // As for CURLOPT_PROXY: empty for none.
  const std::string& proxy;
};

// The easy handle and what its requests share: the options set once, the
// header lines, the name lookups.
// Thread safety: none of its own; its owner holds the pool's lock around
// every use (it is GUARDED_BY that lock where it is kept).
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` is the time limit of one call, which messages name; `idlePeriod`
  // the pool's, which libcurl also applies to the reuse of a connection.
  Transfer(const Environment& env, Clock::duration limit, Clock::duration idlePeriod);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when libcurl could not make the handle: every call then fails.
  bool Ready() const { return easy_ != nullptr; }

  // One attempt at one request on `pool`, by `version`, until `deadline`:
  // the response once its headers are in. libcurl is refused its own name
  // lookups; when it needed one, the request is made once more with the
  // addresses the resolver found. On a failure, `why` says whether the
  // server closed the stream before the body went out.
  std::expected<Response, platform::Error> Attempt(const platform::Context& ctx, Pool& pool,
                                                   const Destination& to, const Request& request,
                                                   const std::string& body,
                                                   const std::string& token,
                                                   Clock::time_point deadline, Version version,
                                                   Unanswered& why) REQUIRES(pool.Mu());

 private:
  std::expected<Response, platform::Error> Run(const platform::Context& ctx, Pool& pool,
                                               Response& response, const Upload& upload,
                                               Clock::time_point deadline, Unanswered& why)
      REQUIRES(pool.Mu());
  platform::Error GiveAddresses(const platform::Context& ctx, const Destination& to,
                                Clock::time_point deadline);
  CURLcode SetFixedOptions();
  CURLcode Configure(const Destination& to, const Request& request, Upload& upload,
                     const HeaderList& headers, Response& response, Clock::duration left,
                     Version version);
  const HeaderList* HeadersFor(const Request& request, const std::string& token);
  platform::Error Failure(CURLcode code) const { return CurlError(easy_, errors_, code); }
  bool StreamClosedBeforeBody(CURLcode result, const Upload& upload) const;
  std::optional<int> DroppedEarlyStatus(CURLcode result) const;

  const Environment& env_;
  const Clock::duration timeout_;
  const Clock::duration idlePeriod_;
  CURL* easy_ = nullptr;
  char errors_[CURL_ERROR_SIZE] = {};
  // The options that are the same for every request are set on `easy_`
  // (see Configure).
  bool fixedOptionsSet_ = false;
  // The header lines of the last request and what they were made for; the
  // next request with the same needs takes them as they are.
  HeaderList headers_;
  bool headersMade_ = false;
  Request headersRequest_;
  std::string headersToken_;
  // Name lookups: made by the client, one per name at a time, and handed
  // to libcurl's DNS cache as CURLOPT_RESOLVE lines, kept until the next.
  Resolver resolver_;
  LookupGate gate_;
  HeaderList resolveLines_;
};

}  // namespace agent::emit
