#pragma once
// The transfer side of the client: libcurl handles and the options of each
// request, the multi loop that drives one request within the call's time
// limit, and the parsing of response headers.

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/agent/emit/client.h"
#include "internal/agent/emit/resolve.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/emit/tls.h"
#include "internal/platform/base/ascii.h"
#include "internal/platform/base/error.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

using Clock = std::chrono::steady_clock;

// An owned curl URL handle, with the parts every request asks for taken
// out once per parse.
class URL {
 public:
  URL();
  ~URL();
  // A copy of the handle; when memory runs out, Set on the copy fails.
  URL(const URL& other);
  URL& operator=(const URL&) = delete;

  // Parses the URL `text` with its path as written: dot segments stay
  // ("/a/../b" is requested as "/a/../b"), since the target is formed by
  // plain concatenation.
  CURLUcode Set(const std::string& text);
  // Resolves `reference` (a Location) against the URL already held as
  // RFC 3986 section 5.2 does: a relative path is merged with the held one,
  // and dot segments are removed from the result, in a relative or an
  // absolute reference alike ("/a/../b?q=1" is requested as "/b?q=1"). The
  // same with every libcurl version.
  CURLUcode Resolve(const std::string& reference);

  std::string Get(CURLUPart part) const;
  CURLU* Handle() const { return handle_; }
  // The parts of the last URL parsed, empty (and 0) before one is.
  const std::string& Whole() const { return whole_; }
  // Lower case.
  const std::string& Scheme() const { return scheme_; }
  // As BareHost gives it.
  const std::string& Host() const { return host_; }
  // The port given, or the scheme's default.
  int Port() const { return port_; }

 private:
  CURLUcode Parse(const std::string& text, unsigned int flags);
  int GetPort() const;

  CURLU* handle_;
  std::string whole_;
  std::string scheme_;
  std::string host_;
  int port_ = 0;
};

platform::Error ParseError(CURLUcode rc);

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
// with it (see transfer.cpp: only the first may go out).
struct Upload {
  const std::string& body;
  int requests = 0;
};

// An owned list of request header lines.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // False when memory ran out; the lines added before stay.
  bool Add(const std::string& line);
  void Clear();
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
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

class Client::HTTP {
 public:
  // `target` is the URL every call posts to first; it is parsed here, once.
  HTTP(std::chrono::nanoseconds limit, std::string target);
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  // The outcome of parsing the target; a call is made only after success.
  CURLUcode TargetParsed() const { return targetParsed_; }
  // The target as written.
  const std::string& TargetText() const { return targetText_; }

  // Posts `body` to the target in up to ten requests, following redirects;
  // the final status.
  std::expected<int, platform::Error> Exchange(const platform::Context& ctx,
                                               const std::string& body, const std::string& token);

  const Environment& Env() const { return env_; }

 private:
  std::expected<Response, platform::Error> Perform(const platform::Context& ctx, const URL& url,
                                                   const Request& request, const std::string& body,
                                                   const std::string& token,
                                                   Clock::time_point deadline);
  std::expected<Response, platform::Error> Attempt(const platform::Context& ctx, const URL& url,
                                                   const Request& request, const std::string& body,
                                                   const std::string& token,
                                                   Clock::time_point deadline, Version version,
                                                   Unanswered& why);
  platform::Error GiveAddresses(const platform::Context& ctx, const URL& url,
                                Clock::time_point deadline);
  CURLcode SetFixedOptions();
  CURLcode Configure(const URL& url, const Request& request, Upload& upload,
                     const HeaderList& headers, Response& response, Clock::duration left,
                     Version version);
  const HeaderList* HeadersFor(const Request& request, const std::string& token);
  std::string ProxyOf(const URL& url) const;
  std::expected<Response, platform::Error> Drive(const platform::Context& ctx, Response& response,
                                                 const Upload& upload, Clock::time_point deadline,
                                                 Unanswered& why);
  platform::Error CurlError(CURLcode code) const;
  void MarkIdle();
  void CloseIdleConnections();
  bool IdleLongEnough() const;
  bool StreamClosedBeforeBody(CURLcode result, const Upload& upload) const;
  std::optional<int> DroppedEarlyStatus(CURLcode result) const;

  const Clock::duration timeout_;
  const Environment env_;
  const std::string targetText_;
  URL target_;
  CURLUcode targetParsed_ = CURLUE_OK;
  // Where the last redirect of a call led (see Configure). Guarded by `mu_`.
  std::optional<URL> redirected_;
  // Where requests to the target go (see ProxyFor): the environment and
  // the target never change.
  std::string targetProxy_;
  // The handles, their connection pool and the error buffer are shared by
  // every call; one transfer at a time uses them.
  std::mutex mu_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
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

  // Closing idle connections: the end of the last call, while connections
  // may sit in the pool, and the one thread that closes them once they have
  // been idle for 90 s (see transfer.cpp). Guarded by `idleMu_`; `closer_`
  // by `mu_`. A thread that holds both took `mu_` first.
  std::mutex idleMu_;
  std::optional<Clock::time_point> idleSince_;
  bool stopping_ = false;
  std::condition_variable idle_;
  std::thread closer_;
};

}  // namespace agent::emit
