#include "internal/agent/emit/transfer.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/agent/emit/response.h"
#include "internal/platform/os/clock.h"

namespace agent::emit {

namespace {

using platform::Error;
using platform::ErrorKind;
using std::chrono::milliseconds;
using Clock = Transfer::Clock;

constexpr milliseconds kConnectLimit = std::chrono::seconds(30);
constexpr milliseconds kHandshakeLimit = std::chrono::seconds(10);
// The version is the project's, set once in CMakeLists.txt.
constexpr const char* kUserAgent = "halvorne-agent/" AGENT_VERSION;

// Older libcurl drops an HTTP/2 answer that came whole before the request
// body went out, once the server closes the stream; the README's library
// versions say which and how it shows.
constexpr unsigned kDeliversEarlyAnswersSince = 0x080e00;  // 8.14.0

bool DropsEarlyAnswers() {
  static const bool kDrops =
      curl_version_info(CURLVERSION_NOW)->version_num < kDeliversEarlyAnswersSince;
  return kDrops;
}

// On its own, libcurl sends a request again when a reused connection dies
// before the answer; the backend may have taken the first copy, and Send
// posts once per call. libcurl calls this just before each request of a
// transfer goes out (after any connection and TLS set-up), so a second call
// is such a retry: it is refused, the call fails, and the caller's next
// flush posts the batch again. The body is handed over whole, so that it
// leaves in the same write as the headers.
int BeginRequest(void* user, char*, char*, int, int) {
  auto* upload = static_cast<Upload*>(user);
  return ++upload->requests == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// libcurl calls this when a name it needs is not in its DNS cache, just
// before it would start a lookup of its own; refused, the request fails at
// once, before any connection, and the client makes the lookup instead.
int StartResolver(void*, void*, void* user) {
  auto* gate = static_cast<LookupGate*>(user);
  if (!gate->refuse) return 0;
  gate->refused = true;
  return 1;
}

// The body is never looked at; whatever arrives before the transfer is
// abandoned is dropped.
size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

// Fills `headers` for `request`; false when memory ran out. With
// `userAgent`, the User-Agent line goes first: without a proxy libcurl
// writes the lines of CURLOPT_HTTPHEADER right where it would have written
// that of CURLOPT_USERAGENT, so the request is the same, and libcurl does
// not format the option's line again for every request.
bool BuildHeaders(const Request& request, const std::string& token, bool userAgent,
                  HeaderList& headers) {
  bool ok = true;
  if (userAgent) ok = ok && headers.Add(std::string("User-Agent: ") + kUserAgent);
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

// libcurl loads no CA file or directory of its own: the TLS context
// callback gives every connection, to the backend or to a proxy, the one
// store of tls::Trust. (With a CA directory named, libcurl parses its CA
// file again at every connection.) libcurl's own cache of a store is off:
// 7.88 sets its store up after the callback, on the store the callback
// gave, and would keep that one for later connections in place of the
// store the callback gives them.
void TrustRoots(EasyOptions& o) {
  o.NoText(CURLOPT_CAINFO);
  o.NoText(CURLOPT_PROXY_CAINFO);
  o.NoText(CURLOPT_CAPATH);
  o.NoText(CURLOPT_PROXY_CAPATH);
  o.Long(CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

// The name lookups and the TLS sessions in one share: it outlives the multi
// handle, which the pool makes anew after an idle period (and with which
// some libcurl versions drop the sessions they keep there), so a reconnect
// to a backend already seen resumes its session. The handle is the share's
// only user, under the pool's lock, so the share needs no lock of its own.
// Null when libcurl could not make one; without sessions when it cannot
// keep them there.
CURLSH* NewShare() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  (void)curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

// At least one: libcurl reads 0 as no limit.
long WholeSeconds(Clock::duration d) {
  return std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count()));
}

Error HandshakeTimedOut() {
  return Error("TLS handshake timed out after " + std::to_string(kHandshakeLimit.count()) + " ms",
               ErrorKind::TimedOut);
}

Error TimedOut(milliseconds limit) {
  return Error("request timed out after " + std::to_string(limit.count()) + " ms",
               ErrorKind::TimedOut);
}

Error OutOfMemory() { return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY)); }

}  // namespace

milliseconds CeilMillis(Clock::duration d) {
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(d));
}

Transfer::Transfer(const tls::Roots& roots, std::string token, HandleOptions options)
    : trust_(roots),
      token_(std::move(token)),
      options_(std::move(options)),
      resolver_(options_.lookup),
      moves_(resolver_, options_.lookupKept) {
  setup_.trust = &trust_;
  InitCurl();
  easy_ = curl_easy_init();
  dns_ = NewShare();
}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (dns_ != nullptr) curl_share_cleanup(dns_);
}

std::expected<Response, Error> Transfer::Attempt(const Call& call, Pool& pool,
                                                 const Destination& to, const Request& request,
                                                 Version version) {
  if (auto err = call.ctx.Err()) return std::unexpected(err);
  const auto now = Clock::now();
  if (call.deadline <= now) return std::unexpected(TimedOut(call.limit));
  if (now >= trustDue_) RenewTrust(pool, now);
  const HeaderList* headers = HeadersFor(request, to.proxy.empty());
  if (headers == nullptr) return std::unexpected(OutOfMemory());
  const std::optional<HostPort>& name = moves_.NameOf(to.url.Host(), to.url.Port(), to.proxy);
  if (name) {
    if (auto err = FollowMove(*name, pool)) return std::unexpected(err);
  }
  gate_ = LookupGate{};
  bool sessionsForgotten = false;
  for (;;) {
    setup_.stale = false;
    setup_.failed = false;
    response_ = Response{};
    upload_ = Upload{request.post ? std::string_view(call.body) : std::string_view()};
    if (CURLcode rc = Configure(to, request, *headers, call.deadline - Clock::now(), version);
        rc != CURLE_OK) {
      return std::unexpected(Failure(rc));
    }
    auto answer = Run(call, pool, response_, upload_);
    // The trust changed since the sessions and the pooled connections were
    // verified: the new connection was refused before any of its TLS went
    // out, and is made again with neither.
    if (!answer && setup_.stale && !sessionsForgotten) {
      ForgetSessions(pool);
      sessionsForgotten = true;
      continue;
    }
    // Refused its own lookup, libcurl sent nothing: the request is made
    // again once, with the addresses.
    if (answer || !gate_.refuse || !gate_.refused) {
      if (answer && name) NoteConnection(*name, pool);
      return answer;
    }
    if (auto err = GiveAddresses(call, to)) return std::unexpected(err);
    if (name) moves_.LookedUp(*name, pool);
    gate_.refuse = false;
  }
}

// A session resumed is not verified again, and a pooled connection was
// verified when it was made: both go with the trust they were verified
// under. The share goes whole (libcurl forgets no sessions on request), its
// name lookups with it, which the resolver gives again when asked.
void Transfer::ForgetSessions(Pool& pool) {
  pool.CloseConnections();
  (void)curl_easy_setopt(easy_, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  if (dns_ != nullptr) curl_share_cleanup(dns_);
  dns_ = NewShare();
  if (dns_ != nullptr && curl_easy_setopt(easy_, CURLOPT_SHARE, dns_) != CURLE_OK) {
    fixedOptionsSet_ = false;
  }
  setup_.sessionsOf = trust_.Generation();
}

// A pooled connection was verified when it was made, and posts that keep it
// busy keep it up to its lifetime (an hour): so once a cache time, as the
// names of connections are looked up again, the trust files are stamped,
// and when they changed the sessions and the pooled connections go with the
// old trust, so that this request connects under the new one. Nothing is
// stamped before the first TLS connection (Trust::Renew).
void Transfer::RenewTrust(Pool& pool, Clock::time_point now) {
  trustDue_ = now + options_.lookupKept;
  if (trust_.Renew()) ForgetSessions(pool);
}

Error Transfer::Failure(CURLcode code) const {
  if (setup_.failed) return Error(trust_.Failure());
  if (setup_.stale) return Error("the trust roots changed again while connecting");
  return CurlError(easy_, errors_, code);
}

// The names this request makes libcurl look up, looked up by the resolver
// and put in libcurl's DNS cache, where they age like its own lookups.
Error Transfer::GiveAddresses(const Call& call, const Destination& to) {
  // libcurl holds the lines until a transfer starts: never a freed list
  // (clearing the option cannot fail).
  (void)curl_easy_setopt(easy_, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  resolveLines_.Clear();
  for (const HostPort& name : NamesToResolve(to.url.Host(), to.url.Port(), to.proxy)) {
    auto addresses = resolver_.Addresses(call.ctx, name.host, call.deadline, call.limit);
    if (!addresses) return addresses.error();
    if (!resolveLines_.Add(ResolveLine(name, *addresses))) return OutOfMemory();
  }
  return SetResolveLines();
}

Error Transfer::SetResolveLines() {
  if (resolveLines_.Get() == nullptr) return {};
  if (CURLcode rc = curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolveLines_.Get()); rc != CURLE_OK) {
    return Failure(rc);
  }
  return {};
}

// The answer of a lookup of the connection's name, once in (Moves): when
// the connected address is no longer in it, the pool's connections are
// closed, so that this request connects to the name's new address. Either
// way libcurl's DNS cache gets the answer, for the next connection.
Error Transfer::FollowMove(const HostPort& name, Pool& pool) {
  auto answer = moves_.TakeAnswer(name, pool);
  if (!answer) return {};
  if (answer->moved) pool.CloseConnections();
  (void)curl_easy_setopt(easy_, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  resolveLines_.Clear();
  if (!resolveLines_.Add(ResolveLine(name, answer->addresses))) return OutOfMemory();
  return SetResolveLines();
}

// A request went to `name`: the address it went to is the one to check.
void Transfer::NoteConnection(const HostPort& name, Pool& pool) {
  char* ip = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK) ip = nullptr;
  moves_.Connected(name, ip, pool);
}

const HeaderList* Transfer::HeadersFor(const Request& request, bool userAgent) {
  HeadersByRequest& route = userAgent ? direct_ : proxied_;
  HeaderLines& kind = request.post ? (request.authorize ? route.authorizedPost : route.post)
                                   : (request.authorize ? route.authorizedGet : route.get);
  if (kind.made) return &kind.lines;
  kind.lines.Clear();
  if (!BuildHeaders(request, token_, userAgent, kind.lines)) return nullptr;
  kind.made = true;
  return &kind.lines;
}

CURLcode Transfer::SetFixedOptions() {
  EasyOptions o(easy_);
  o.Pointer(CURLOPT_ERRORBUFFER, errors_);
  o.Long(CURLOPT_NOSIGNAL, 1L);
  // A transfer abandoned while libcurl's own resolver looks a name up (a
  // name the client leaves to it, see resolve.h) would otherwise wait for
  // that thread as long as the system's resolver takes. The thread is left
  // to finish on its own and frees what it holds.
  o.Long(CURLOPT_QUICK_EXIT, 1L);
  o.Pointer(CURLOPT_RESOLVER_START_FUNCTION, &StartResolver);
  o.Pointer(CURLOPT_RESOLVER_START_DATA, &gate_);
  // The DNS cache is the handle's own, shared with nothing, rather than the
  // multi handle's: libcurl walks the whole table of the cache at every
  // transfer to prune it, and a share's table is a third of a multi
  // handle's. Its entries age as before, and outlive a pool that is made
  // anew (see Pool) only until they do. Without a share it stays the pool's.
  // The TLS sessions are kept there too (NewShare).
  if (dns_ != nullptr) o.Pointer(CURLOPT_SHARE, dns_);
  o.Long(CURLOPT_PATH_AS_IS, 1L);
  o.Text(CURLOPT_PROTOCOLS_STR, "http,https");
  o.Text(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  o.Long(CURLOPT_FOLLOWLOCATION, 0L);
  o.Pointer(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  o.Pointer(CURLOPT_HEADERDATA, &response_);
  o.Pointer(CURLOPT_WRITEFUNCTION, &DropBody);
  o.Long(CURLOPT_MAXAGE_CONN, WholeSeconds(options_.idlePeriod));
  o.Long(CURLOPT_MAXLIFETIME_CONN, WholeSeconds(options_.lifetime));
  o.Long(CURLOPT_DNS_CACHE_TIMEOUT, WholeSeconds(options_.lookupKept));
  o.Long(CURLOPT_TCP_KEEPALIVE, 1L);
  // Which proxy a request takes is ProxyFor's choice alone: left unset,
  // libcurl would match NO_PROXY from the environment a second time, by
  // rules of its own, and could send straight what ProxyFor sent through
  // the proxy.
  o.Text(CURLOPT_NOPROXY, "");
  // Headers of a proxy's CONNECT answer must not pass for the response.
  o.Long(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TrustRoots(o);
  o.Pointer(CURLOPT_SSL_CTX_FUNCTION, &tls::PrepareContext);
  o.Pointer(CURLOPT_SSL_CTX_DATA, &setup_);
  if (!options_.pin.empty()) o.Text(CURLOPT_PINNEDPUBLICKEY, options_.pin);
  return o.Result();
}

// Resetting the handle and setting every option again per request cost
// about a fifth of a plain post, in libcurl copying each text option. So
// the options that never change are set once (SetFixedOptions); of those
// that one request of a call may set differently from another (the URL,
// the method and body, the header lines, the HTTP version and a fresh
// connection, the proxy, the time limits), each group is set when it
// differs from what the request before left on the handle (`held_`): the
// first request of a handle sets them all. A failed setting may leave a
// request half set: the next request then starts again from libcurl's
// defaults.
CURLcode Transfer::Configure(const Destination& to, const Request& request,
                             const HeaderList& headers, Clock::duration left, Version version) {
  if (!fixedOptionsSet_) {
    curl_easy_reset(easy_);
    held_ = Held{};
    if (CURLcode rc = SetFixedOptions(); rc != CURLE_OK) return rc;
    fixedOptionsSet_ = true;
  }
  errors_[0] = '\0';
  EasyOptions o(easy_);
  const bool first = !held_.valid;
  if (held_.url.Changes(first, to.url.Serial())) SetURL(o, to.url);
  if (held_.version.Changes(first, version)) SetVersion(o, version);
  if (held_.headers.Changes(first, headers.Get())) o.Pointer(CURLOPT_HTTPHEADER, headers.Get());
  if (held_.post.Changes(first, request.post)) SetMethod(o, request.post);
  if (request.post &&
      held_.body.Changes(first, BodySet{upload_.body.data(), upload_.body.size()})) {
    SetBody(o, upload_.body);
  }
  const milliseconds remaining = CeilMillis(left);
  if (held_.remaining.Changes(first, remaining)) SetTimeLimits(o, remaining);
  if (held_.proxy.Changes(first, to.proxy)) SetProxy(o, to.proxy);
  held_.valid = true;
  if (o.Result() != CURLE_OK) fixedOptionsSet_ = false;
  return o.Result();
}

// libcurl takes the parts of the request from the parsed handle instead of
// parsing the text again; some versions read the text alone once a handle
// has made a transfer (see the README's library versions), so both are set
// and agree. The handle must stay alive until the next request sets
// another: both the target and where a redirect led are kept. The same
// serial is the same handle holding the same text.
void Transfer::SetURL(EasyOptions& o, const URL& url) {
  o.Text(CURLOPT_URL, url.Whole());
  o.Pointer(CURLOPT_CURLU, url.Handle());
}

void Transfer::SetVersion(EasyOptions& o, Version version) {
  const bool http11 = version == Version::HTTP11;
  o.Long(CURLOPT_HTTP_VERSION, http11 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  o.Long(CURLOPT_FRESH_CONNECT, http11 ? 1L : 0L);
}

void Transfer::SetMethod(EasyOptions& o, bool post) {
  if (post) {
    o.Long(CURLOPT_POST, 1L);
    o.Pointer(CURLOPT_PREREQFUNCTION, &BeginRequest);
    o.Pointer(CURLOPT_PREREQDATA, &upload_);
    return;
  }
  // No body and no request count, as on a handle never used for a POST
  // (setting the body makes libcurl's method a POST, so it goes first).
  o.Pointer(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  o.Offset(CURLOPT_POSTFIELDSIZE_LARGE, -1);
  o.Pointer(CURLOPT_PREREQFUNCTION, static_cast<decltype(&BeginRequest)>(nullptr));
  o.Pointer(CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
  o.Long(CURLOPT_HTTPGET, 1L);
  // No body has a null pointer: the next POST sets its own.
  held_.body.Forget();
}

// The same buffer, most of the time, of another size.
void Transfer::SetBody(EasyOptions& o, std::string_view body) {
  o.Offset(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Not copied: the body outlives the transfer. Its size is the option
  // above, so libcurl never looks for an end.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
  o.Pointer(CURLOPT_POSTFIELDS, body.data());
}

// What is left of the call's one time limit; connection set-up gets at most
// 30 s of it. The TLS handshake has no knob of its own in libcurl: Run()
// holds it to kHandshakeLimit. The first request of a call has the whole
// limit left, in whole milliseconds the same as the call before.
void Transfer::SetTimeLimits(EasyOptions& o, milliseconds remaining) {
  o.Long(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  o.Long(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, kConnectLimit).count()));
}

// Always set, so libcurl never consults the environment on its own. A
// proxy's CONNECT carries CURLOPT_USERAGENT's line; without a proxy the
// header lines carry it (HeadersFor).
void Transfer::SetProxy(EasyOptions& o, const std::string& proxy) {
  o.Text(CURLOPT_PROXY, proxy);
  if (proxy.empty()) {
    o.NoText(CURLOPT_USERAGENT);
  } else {
    o.Text(CURLOPT_USERAGENT, kUserAgent);
  }
}

// Where libcurl drops early answers, it failed the request for its HTTP/2
// stream (codes of its HTTP/2 layer alone) before it had handed the whole
// body to that layer: the server closed the stream before the body went out.
bool Transfer::StreamClosedBeforeBody(CURLcode result, const Upload& upload) const {
  if (!DropsEarlyAnswers()) return false;
  if (result != CURLE_HTTP2_STREAM && result != CURLE_HTTP2) return false;
  curl_off_t uploaded = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK) return false;
  return uploaded < static_cast<curl_off_t>(upload.body.size());
}

// The final status of an HTTP/2 answer that libcurl dropped (see
// DropsEarlyAnswers), from the ":status" its header API records for each
// header block the callbacks never saw. It counts only when the transfer
// ended as a stream or a connection the server closed (CURLE_HTTP2_STREAM,
// CURLE_PARTIAL_FILE): no frame comes between those of one header block,
// so these two mean the whole block was in. The Location is not recorded
// there, so a redirect reports its status. A 1xx is not the answer.
std::optional<int> Transfer::DroppedEarlyStatus(CURLcode result) const {
  if (!DropsEarlyAnswers()) return std::nullopt;
  if (result != CURLE_HTTP2_STREAM && result != CURLE_PARTIAL_FILE) return std::nullopt;
  curl_header* status = nullptr;
  if (curl_easy_header(easy_, ":status", 0, CURLH_PSEUDO, -1, &status) != CURLHE_OK) {
    return std::nullopt;
  }
  // After a 1xx, the last block is the final answer.
  if (status->amount > 1 && curl_easy_header(easy_, ":status", status->amount - 1, CURLH_PSEUDO, -1,
                                             &status) != CURLHE_OK) {
    return std::nullopt;
  }
  const int code = ParseStatusDigits(status->value);
  if (code < 200) return std::nullopt;
  return code;
}

// Runs the transfer until the final response's headers are in, then
// abandons it. A connection whose body was not drained is closed by libcurl
// on removal; one whose body was empty goes back to the pool.
//
// Over HTTP/2 a server may answer before it has the whole request body and
// then close the stream with RST_STREAM(NO_ERROR): such a complete early
// answer does not depend on the rest of the body, so a 2xx means the batch
// was taken. The loop learns that answer even where libcurl drops it
// (DroppedEarlyStatus), so that nothing is posted again.
std::expected<Response, Error> Transfer::Run(const Call& call, Pool& pool, Response& response,
                                             const Upload& upload) {
  CURLM* multi = pool.Multi();
  if (CURLMcode mc = curl_multi_add_handle(multi, easy_); mc != CURLM_OK) {
    return std::unexpected(Error(curl_multi_strerror(mc)));
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy_};

  curl_waitfd cancel{.fd = call.ctx.Fd(), .events = CURL_WAIT_POLLIN, .revents = 0};
  const unsigned extraFds = cancel.fd >= 0 ? 1 : 0;
  // libcurl has no limit of its own for the TLS handshake (its connect
  // limit covers TCP, a proxy's tunnel and TLS together): the handshake gets
  // kHandshakeLimit from the moment it starts, within the overall limit.
  tls::Handshake handshake;
  for (;;) {
    int running = 0;
    CURLMcode mc = CURLM_OK;
    {
      const tls::Observe observe(handshake);
      mc = curl_multi_perform(multi, &running);
    }
    if (mc != CURLM_OK) return std::unexpected(Error(curl_multi_strerror(mc)));
    if (response.complete) return response;
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode result = msg->data.result;
      // libcurl's limit is what was left of ours for this request: report ours.
      if (result == CURLE_OPERATION_TIMEDOUT && Clock::now() >= call.deadline) {
        return std::unexpected(TimedOut(call.limit));
      }
      if (auto status = DroppedEarlyStatus(result)) {
        response.status = *status;
        response.complete = true;
        return response;
      }
      if (StreamClosedBeforeBody(result, upload)) {
        return std::unexpected(Failure(result).As(ErrorKind::Unsent));
      }
      // A refused second request (see BeginRequest) means the connection
      // died unanswered.
      const bool retryRefused = result == CURLE_ABORTED_BY_CALLBACK && upload.requests > 1;
      if (result != CURLE_OK && !retryRefused) {
        return std::unexpected(Failure(result));
      }
      return std::unexpected(Error("connection closed before a response arrived"));
    }
    if (auto err = call.ctx.Err()) return std::unexpected(err);
    const auto now = Clock::now();
    const auto left = call.deadline - now;
    if (left <= Clock::duration::zero()) return std::unexpected(TimedOut(call.limit));
    auto wait = std::min(CeilMillis(left), platform::kLongestPoll);
    // Once a request began or a response came in, TLS is done whatever the
    // observer saw (a reused connection, say).
    const bool progressed = response.status != 0 || upload.requests > 0;
    if (handshake.started && !handshake.done && !progressed) {
      const auto limit = *handshake.started + kHandshakeLimit;
      if (limit <= now) return std::unexpected(HandshakeTimedOut());
      wait = std::min(wait, CeilMillis(limit - now));
    }
    mc = curl_multi_poll(multi, extraFds > 0 ? &cancel : nullptr, extraFds,
                         static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return std::unexpected(Error(curl_multi_strerror(mc)));
  }
}

}  // namespace agent::emit
