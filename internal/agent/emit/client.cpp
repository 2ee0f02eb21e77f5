#include "internal/agent/emit/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/json.h"
#include "internal/platform/quote.h"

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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
// Anything longer is as good as no limit, and keeps deadline arithmetic
// far from overflow.
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365);
constexpr milliseconds kConnectLimit = std::chrono::seconds(30);
// A single wait in the transfer loop; the loop re-checks the deadline.
constexpr milliseconds kLongestPoll = std::chrono::seconds(60);
constexpr long kIdleConnectionSeconds = 90;
constexpr int kMaxRequests = 10;
constexpr const char* kUserAgent = "halvorne-agent/0.1.0";
constexpr const char* kFailurePrefix = "emit: post events";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty value counts as unset.
std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The upper-case name wins.
std::string firstEnv(const char* upper, const char* lowerName) {
  std::string value = getEnv(upper);
  return value.empty() ? getEnv(lowerName) : value;
}

// What the environment says about proxies and trust roots, read once when
// the client is made so that every call behaves alike.
struct Environment {
  std::string httpProxy = firstEnv("HTTP_PROXY", "http_proxy");
  std::string httpsProxy = firstEnv("HTTPS_PROXY", "https_proxy");
  std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
  std::string caFile = getEnv("SSL_CERT_FILE");
  std::string caDir = getEnv("SSL_CERT_DIR");
};

// A header value may hold any byte but the control characters; the tab is
// allowed. Anything else could end the header line early and inject more.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return lower(host);
}

// localhost, 127.0.0.0/8 and ::1 (also as a v4-mapped address).
bool isLocalHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool sameHostOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  return host.size() > first.size() && host.ends_with("." + first);
}

// curl reads "http:///x" as the host "x"; a URL whose authority is empty
// has no host, whatever a lenient parser makes of it.
bool emptyAuthority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const bool isScheme = std::all_of(url.begin(), url.begin() + sep, [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  if (!isScheme) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority.empty() || authority.front() == ':';
}

// An owned curl URL handle.
class URL {
 public:
  URL() : handle_(curl_url()) {}
  ~URL() { curl_url_cleanup(handle_); }
  URL(const URL&) = delete;
  URL& operator=(const URL&) = delete;

  // Parses `text`; a relative reference is resolved against the URL
  // already held. The path is kept as written (no dot-segment removal).
  CURLUcode Set(const std::string& text) {
    if (handle_ == nullptr) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(handle_, CURLUPART_URL, text.c_str(),
                        CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  }

  std::string Get(CURLUPart part) const {
    char* value = nullptr;
    if (handle_ == nullptr || curl_url_get(handle_, part, &value, 0) != CURLUE_OK) return "";
    std::string out(value);
    curl_free(value);
    return out;
  }

  std::string Scheme() const { return lower(Get(CURLUPART_SCHEME)); }
  std::string Host() const { return bareHost(Get(CURLUPART_HOST)); }

 private:
  CURLU* handle_;
};

Error parseError(CURLUcode rc) { return Error(curl_url_strerror(rc)); }

Error noHost() { return Error("no host in request URL"); }

// Only http and https may be requested, and only with a host.
Error checkTarget(const URL& url, std::string_view text) {
  const std::string scheme = url.Scheme();
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported protocol scheme " + platform::Quote(scheme));
  }
  if (url.Host().empty() || emptyAuthority(text)) return noHost();
  return {};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the header callback learns about the response being received.
struct Response {
  int status = 0;
  std::string location;
  // The blank line after a final (non-1xx) status has been seen.
  bool complete = false;
};

int parseStatus(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A "Name: value" line whose name is `name` (lower case); its trimmed value.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || lower(line.substr(0, colon)) != name) return std::nullopt;
  return trim(line.substr(colon + 1));
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  const std::string_view line(data, size * count);
  if (response->complete) return size * count;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx): forget the previous one.
    *response = Response{};
    response->status = parseStatus(line);
  } else if (trim(line).empty()) {
    response->complete = response->status >= 200;
  } else if (auto value = headerValue(line, "location"); value && response->location.empty()) {
    response->location = *value;
  }
  return size * count;
}

// The request body as libcurl reads it. On its own, libcurl sends a request
// again when a reused connection dies before the answer; the backend may
// have taken the first copy, and Send posts once per call. So once any of
// the body has been handed over it cannot be rewound: the call fails, and
// the caller's next flush posts the batch again.
struct BodyReader {
  const std::string& body;
  std::size_t offset = 0;
};

size_t readBody(char* out, size_t size, size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  const std::size_t n = std::min(size * count, reader->body.size() - reader->offset);
  std::copy_n(reader->body.data() + reader->offset, n, out);
  reader->offset += n;
  return n;
}

int rewindBody(void* user, curl_off_t offset, int origin) {
  const auto* reader = static_cast<BodyReader*>(user);
  const bool untouched = origin == SEEK_SET && offset == 0 && reader->offset == 0;
  return untouched ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// The body is never looked at; whatever arrives before the transfer is
// abandoned is dropped.
size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

// An owned list of request header lines.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// One request of a call: the first POST or a redirect that follows it.
struct Request {
  bool post = true;
  bool authorize = false;
};

// Fills `headers` for `request`; false when memory ran out.
bool buildHeaders(const Request& request, const std::string& token, HeaderList& headers) {
  bool ok = true;
  if (request.post) {
    ok = ok && headers.Add("Content-Type: application/json");
    // No "Expect: 100-continue" round trip before the body.
    ok = ok && headers.Add("Expect:");
  }
  if (request.authorize) ok = ok && headers.Add("Authorization: Bearer " + token);
  // Set by hand, so that the client never decodes (or reads) a body.
  ok = ok && headers.Add("Accept-Encoding: gzip");
  ok = ok && headers.Add("Accept:");
  return ok;
}

milliseconds ceilMillis(Clock::duration d) {
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(d));
}

// Collects the first failure of a run of curl_easy_setopt calls.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  void Long(CURLoption option, long value) { apply(option, value); }
  void Offset(CURLoption option, curl_off_t value) { apply(option, value); }
  void Text(CURLoption option, const std::string& value) { apply(option, value.c_str()); }
  template <typename T>
  void Pointer(CURLoption option, T* value) {
    apply(option, value);
  }
  CURLcode Result() const { return rc_; }

 private:
  template <typename T>
  void apply(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(easy_, option, value);
  }
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
};

Error cancelled() { return Error("context canceled"); }

Error timedOut(milliseconds limit) {
  return Error("request timed out after " + std::to_string(limit.count()) + " ms");
}

}  // namespace

struct Client::HTTP {
  explicit HTTP(std::chrono::nanoseconds limit)
      : timeout(std::chrono::duration_cast<Clock::duration>(limit)) {
    initCurlOnce();
    easy = curl_easy_init();
    multi = curl_multi_init();
  }
  ~HTTP() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  // Makes up to ten requests, following redirects; the final status.
  std::expected<int, Error> Exchange(const platform::Context& ctx, URL& url, std::string text,
                                     const std::string& body, const std::string& token);

  const Clock::duration timeout;
  const Environment env;
  // The handles, their connection pool and the error buffer are shared by
  // every call; one transfer at a time uses them.
  std::mutex mu;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errors[CURL_ERROR_SIZE] = {};

 private:
  std::expected<Response, Error> perform(const platform::Context& ctx, const URL& url,
                                         const Request& request, const std::string& body,
                                         const std::string& token, Clock::time_point deadline);
  CURLcode configure(const URL& url, const Request& request, BodyReader& body,
                     const HeaderList& headers, Response& response, Clock::duration left);
  std::expected<Response, Error> drive(const platform::Context& ctx, Response& response,
                                       Clock::time_point deadline);
  Error curlError(CURLcode code) const;
  std::string proxyFor(const URL& url) const;
};

std::string Client::HTTP::proxyFor(const URL& url) const {
  // Local traffic never goes through a proxy.
  if (isLocalHost(url.Host())) return "";
  return url.Scheme() == "https" ? env.httpsProxy : env.httpProxy;
}

Error Client::HTTP::curlError(CURLcode code) const {
  std::string_view message = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  return Error(std::string(trim(message)));
}

std::expected<int, Error> Client::HTTP::Exchange(const platform::Context& ctx, URL& url,
                                                 std::string text, const std::string& body,
                                                 const std::string& token) {
  if (!validHeaderValue(token)) {
    return std::unexpected(Error("invalid header value for \"Authorization\""));
  }
  std::lock_guard lock(mu);
  if (easy == nullptr || multi == nullptr) {
    return std::unexpected(Error("HTTP client could not be initialised"));
  }
  const auto deadline = Clock::now() + timeout;
  const std::string firstHost = url.Host();
  Request request;
  for (int n = 1;; ++n) {
    if (auto err = checkTarget(url, text)) return std::unexpected(err);
    // The token goes to the first host and its sub-domains only.
    request.authorize = !token.empty() && sameHostOrSubdomain(url.Host(), firstHost);
    auto response = perform(ctx, url, request, body, token, deadline);
    if (!response) return std::unexpected(response.error());
    if (!isRedirect(response->status) || response->location.empty()) return response->status;
    if (n == kMaxRequests) {
      return std::unexpected(Error("stopped after " + std::to_string(kMaxRequests) + " redirects"));
    }
    text = response->location;
    if (CURLUcode rc = url.Set(text); rc != CURLUE_OK) {
      return std::unexpected(Error::Wrap("failed to parse Location header", parseError(rc)));
    }
    if (response->status <= 303) request.post = false;
  }
}

std::expected<Response, Error> Client::HTTP::perform(const platform::Context& ctx, const URL& url,
                                                     const Request& request,
                                                     const std::string& body,
                                                     const std::string& token,
                                                     Clock::time_point deadline) {
  if (ctx.Cancelled()) return std::unexpected(cancelled());
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(timedOut(ceilMillis(timeout)));
  HeaderList headers;
  if (!buildHeaders(request, token, headers)) {
    return std::unexpected(Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  Response response;
  BodyReader reader{body};
  if (CURLcode rc = configure(url, request, reader, headers, response, left); rc != CURLE_OK) {
    return std::unexpected(curlError(rc));
  }
  return drive(ctx, response, deadline);
}

CURLcode Client::HTTP::configure(const URL& url, const Request& request, BodyReader& body,
                                 const HeaderList& headers, Response& response,
                                 Clock::duration left) {
  // A reset drops the previous request's options but keeps the pool.
  curl_easy_reset(easy);
  errors[0] = '\0';
  Options o(easy);
  o.Pointer(CURLOPT_ERRORBUFFER, errors);
  o.Long(CURLOPT_NOSIGNAL, 1L);
  o.Text(CURLOPT_URL, url.Get(CURLUPART_URL));
  o.Long(CURLOPT_PATH_AS_IS, 1L);
  o.Text(CURLOPT_PROTOCOLS_STR, "http,https");
  o.Text(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  o.Long(CURLOPT_FOLLOWLOCATION, 0L);
  o.Long(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  o.Text(CURLOPT_USERAGENT, kUserAgent);
  o.Pointer(CURLOPT_HTTPHEADER, headers.Get());
  if (request.post) {
    o.Long(CURLOPT_POST, 1L);
    o.Pointer(CURLOPT_READFUNCTION, &readBody);
    o.Pointer(CURLOPT_READDATA, &body);
    o.Pointer(CURLOPT_SEEKFUNCTION, &rewindBody);
    o.Pointer(CURLOPT_SEEKDATA, &body);
    o.Offset(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.body.size()));
  } else {
    o.Long(CURLOPT_HTTPGET, 1L);
  }
  o.Pointer(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  o.Pointer(CURLOPT_HEADERDATA, &response);
  o.Pointer(CURLOPT_WRITEFUNCTION, &dropBody);
  // What is left of the call's one time limit; connection set-up gets at
  // most 30 s of it. The TLS handshake has no knob of its own in libcurl
  // and is covered by the overall limit.
  const milliseconds remaining = ceilMillis(left);
  o.Long(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  o.Long(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, kConnectLimit).count()));
  o.Long(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  o.Long(CURLOPT_TCP_KEEPALIVE, 1L);
  // Always set, so libcurl never consults the environment on its own.
  o.Text(CURLOPT_PROXY, proxyFor(url));
  o.Text(CURLOPT_NOPROXY, env.noProxy);
  // Headers of a proxy's CONNECT answer must not pass for the response.
  o.Long(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!env.caFile.empty()) {
    o.Text(CURLOPT_CAINFO, env.caFile);
    o.Text(CURLOPT_PROXY_CAINFO, env.caFile);
  }
  if (!env.caDir.empty()) {
    o.Text(CURLOPT_CAPATH, env.caDir);
    o.Text(CURLOPT_PROXY_CAPATH, env.caDir);
  }
  return o.Result();
}

// Runs the transfer until the final response's headers are in, then
// abandons it. A connection whose body was not drained is closed by libcurl
// on removal; one whose body was empty goes back to the pool.
std::expected<Response, Error> Client::HTTP::drive(const platform::Context& ctx, Response& response,
                                                   Clock::time_point deadline) {
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return std::unexpected(Error(curl_multi_strerror(mc)));
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};

  curl_waitfd cancel{.fd = ctx.Fd(), .events = CURL_WAIT_POLLIN, .revents = 0};
  const unsigned extraFds = cancel.fd >= 0 ? 1 : 0;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return std::unexpected(Error(curl_multi_strerror(mc)));
    }
    if (response.complete) return response;
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // A refused rewind (see BodyReader) means the connection died unanswered.
      if (msg->data.result != CURLE_OK && msg->data.result != CURLE_SEND_FAIL_REWIND) {
        return std::unexpected(curlError(msg->data.result));
      }
      return std::unexpected(Error("connection closed before a response arrived"));
    }
    if (ctx.Cancelled()) return std::unexpected(cancelled());
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(timedOut(ceilMillis(timeout)));
    const auto wait = std::min(ceilMillis(left), kLongestPoll);
    if (CURLMcode mc = curl_multi_poll(multi, extraFds > 0 ? &cancel : nullptr, extraFds,
                                       static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return std::unexpected(Error(curl_multi_strerror(mc)));
    }
  }
}

Client::Client(std::string baseURL, std::string eventsPath, std::string token,
               std::chrono::nanoseconds timeout)
    : BaseURL(std::move(baseURL)),
      EventsPath(std::move(eventsPath)),
      Token(std::move(token)),
      http_(std::make_unique<HTTP>(timeout)) {}

Client::~Client() = default;

Error Client::Send(const platform::Context& ctx, const Batch& batch) const {
  std::string body;
  EncodeBatch(batch, body);
  std::string text = BaseURL + EventsPath;
  URL url;
  if (CURLUcode rc = url.Set(text); rc != CURLUE_OK) {
    // A URL without a host is well formed; it just cannot be requested.
    if (rc == CURLUE_NO_HOST) return Error::Wrap(kFailurePrefix, noHost());
    return parseError(rc);
  }
  auto status = http_->Exchange(ctx, url, std::move(text), body, Token);
  if (!status) return Error::Wrap(kFailurePrefix, status.error());
  if (*status >= 200 && *status <= 299) return {};
  return Error(std::string(kFailurePrefix) + ": status " + std::to_string(*status));
}

std::unique_ptr<Client> NewClient(std::string baseURL, std::string eventsPath, std::string token,
                                  std::chrono::nanoseconds timeout) {
  if (eventsPath.empty()) eventsPath = kDefaultEventsPath;
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  timeout = std::min<std::chrono::nanoseconds>(timeout, kLongestTimeout);
  return std::unique_ptr<Client>(
      new Client(std::move(baseURL), std::move(eventsPath), std::move(token), timeout));
}

}  // namespace agent::emit
