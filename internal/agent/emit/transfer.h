#pragma once
// One request on the client's libcurl handle: the options of that request,
// the multi loop that drives it within the call's time limit, and the
// parsing of the response's headers. Which requests a call makes (redirects,
// the HTTP/1.1 attempt) is the client engine's business (engine.h).

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/emit/curl.h"
#include "internal/agent/emit/moves.h"
#include "internal/agent/emit/pool.h"
#include "internal/agent/emit/resolve.h"
#include "internal/agent/emit/response.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/emit/tls.h"
#include "internal/platform/base/error.h"
#include "internal/platform/base/thread_annotations.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

// One call's values, handed down every step of it.
struct Call {
  const platform::Context& ctx;
  // Outlives the call's transfers: libcurl reads it from there.
  const std::string& body;
  std::chrono::steady_clock::time_point deadline;
  // The call's whole time limit, as messages name it (CeilMillis).
  std::chrono::milliseconds limit;
};

// `d` in whole milliseconds, rounded up, and at least one.
std::chrono::milliseconds CeilMillis(std::chrono::steady_clock::duration d);

// The request body of one transfer (none for a GET), and how many requests
// libcurl began with it (see BeginRequest in transfer.cpp: only the first
// may go out).
struct Upload {
  std::string_view body;
  int requests = 0;
};

// The HTTP version a request is sent with: HTTP/2 when the server offers it
// in the TLS handshake, or HTTP/1.1 alone.
enum class Version { Preferred, HTTP11 };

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

// What holds for every connection of the handle.
struct HandleOptions {
  // The backend's public key, as CURLOPT_PINNEDPUBLICKEY takes it (checked
  // by the caller: CheckPin); empty for none. A proxy's key is not pinned.
  std::string pin{};
  // The pool's idle period, which libcurl also applies to the reuse of a
  // connection (kIdleConnectionLimit but in tests).
  std::chrono::steady_clock::duration idlePeriod = kIdleConnectionLimit;
  // kConnectionLifetime but in tests.
  std::chrono::steady_clock::duration lifetime = kConnectionLifetime;
  // kLookupKept but in tests: how long libcurl keeps a name's addresses,
  // how long after a lookup a connection's name is looked up again, and
  // how often the trust files are looked at while connections are kept.
  std::chrono::steady_clock::duration lookupKept = kLookupKept;
  // The lookups of the resolver (resolve.h): the system's (empty) but in
  // tests, where a name's answer must change at will.
  LookupFunction lookup{};
};

// The easy handle and what its requests share: the options set once, the
// token and the header lines made with it, the name lookups.
// Thread safety: none of its own; its owner holds the pool's lock around
// every use (it is GUARDED_BY that lock where it is kept).
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  // `roots` are what every TLS connection trusts (see tls::Trust); `token`
  // is what an authorized request carries (held here only).
  Transfer(const tls::Roots& roots, std::string token, HandleOptions options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // `host` always gets a lookup (Resolver::AlwaysLookUp); before the first
  // Attempt.
  void AlwaysLookUp(std::string host) { resolver_.AlwaysLookUp(std::move(host)); }

  // Begins the lookups of the names of pooled connections that are due, and
  // tells `pool` when the next are (Moves::BeginDueLookups).
  void BeginDueLookups(Pool& pool) REQUIRES(pool.Mu()) { moves_.BeginDueLookups(pool); }

  // False when libcurl could not make the handle: every call then fails.
  bool Ready() const { return easy_ != nullptr; }

  // One attempt at one request of `call` on `pool`, by `version`: the
  // response once its headers are in. libcurl is refused its own name
  // lookups; when it needed one, the request is made once more with the
  // addresses the resolver found. A request after the answer that says the
  // connection's name has moved from its address opens a new one
  // (FollowMove). Fails of ErrorKind::Unsent when the server closed the
  // stream before the body went out, unanswered.
  std::expected<Response, platform::Error> Attempt(const Call& call, Pool& pool,
                                                   const Destination& to, const Request& request,
                                                   Version version) REQUIRES(pool.Mu());

 private:
  std::expected<Response, platform::Error> Run(const Call& call, Pool& pool, Response& response,
                                               const Upload& upload) REQUIRES(pool.Mu());
  platform::Error GiveAddresses(const Call& call, const Destination& to);
  platform::Error SetResolveLines();
  platform::Error FollowMove(const HostPort& name, Pool& pool) REQUIRES(pool.Mu());
  void NoteConnection(const HostPort& name, Pool& pool) REQUIRES(pool.Mu());
  CURLcode SetFixedOptions();
  CURLcode Configure(const Destination& to, const Request& request, const HeaderList& headers,
                     Clock::duration left, Version version);
  void SetURL(EasyOptions& o, const URL& url);
  void SetVersion(EasyOptions& o, Version version);
  void SetMethod(EasyOptions& o, bool post);
  void SetBody(EasyOptions& o, std::string_view body);
  void SetTimeLimits(EasyOptions& o, std::chrono::milliseconds remaining);
  void SetProxy(EasyOptions& o, const std::string& proxy);
  const HeaderList* HeadersFor(const Request& request, bool userAgent);
  platform::Error Failure(CURLcode code) const;
  void ForgetSessions(Pool& pool) REQUIRES(pool.Mu());
  void RenewTrust(Pool& pool, Clock::time_point now) REQUIRES(pool.Mu());
  bool StreamClosedBeforeBody(CURLcode result, const Upload& upload) const;
  std::optional<int> DroppedEarlyStatus(CURLcode result) const;

  tls::Trust trust_;
  // What the TLS context callback is handed, pointing at `trust_`.
  tls::ContextSetup setup_;
  // When a request next looks whether the trust files changed under the
  // connections kept (RenewTrust).
  Clock::time_point trustDue_{};
  const std::string token_;
  const HandleOptions options_;
  CURL* easy_ = nullptr;
  // The handle's DNS cache and its TLS sessions (see SetFixedOptions);
  // outlives `easy_`, and is made anew when the trust changes.
  CURLSH* dns_ = nullptr;
  char errors_[CURL_ERROR_SIZE] = {};
  // The options that are the same for every request are set on `easy_`
  // (see Configure).
  bool fixedOptionsSet_ = false;
  // What one group of options was last set to on `easy_`, so that a
  // request sets the group only when its value differs (see Configure).
  template <typename T>
  class LastSet {
   public:
    // Holds `value`; true when the group is to be set to it: when it
    // differs from the value held, or on the `first` request (nothing held).
    template <typename V>
    bool Changes(bool first, const V& value) {
      if (!first && held_ == value) return false;
      held_ = value;
      return true;
    }
    // Holds T{}, which no value set ever equals where this is called.
    void Forget() { held_ = T{}; }

   private:
    T held_{};
  };
  // A body as set: libcurl reads it from where it is.
  struct BodySet {
    const char* data = nullptr;
    std::size_t size = 0;
    bool operator==(const BodySet&) const = default;
  };
  // What the request before left set on `easy_` of the options that
  // differ between requests, by group (see Configure); nothing while
  // `valid` is false.
  struct Held {
    bool valid = false;
    // URL::Serial.
    LastSet<std::uint64_t> url;
    LastSet<Version> version;
    LastSet<const curl_slist*> headers;
    LastSet<bool> post;
    LastSet<BodySet> body;
    LastSet<std::chrono::milliseconds> remaining;
    LastSet<std::string> proxy;
  };
  Held held_;
  // The request under way, where the callbacks set once on `easy_` find it.
  Response response_;
  Upload upload_;
  // The header lines of one kind of request (HeadersFor), made when one is
  // first sent and kept: a POST with the token, without a proxy, is nearly
  // every request.
  struct HeaderLines {
    HeaderList lines;
    bool made = false;
  };
  // By whether the request carries a body and the token.
  struct HeadersByRequest {
    HeaderLines authorizedPost;
    HeaderLines post;
    HeaderLines authorizedGet;
    HeaderLines get;
  };
  // Without a proxy the lines carry the User-Agent (see BuildHeaders).
  HeadersByRequest direct_;
  HeadersByRequest proxied_;
  // Name lookups: made by the client, one per name at a time, and handed
  // to libcurl's DNS cache as CURLOPT_RESOLVE lines, kept until the next.
  Resolver resolver_;
  LookupGate gate_;
  HeaderList resolveLines_;
  // Which names of pooled connections are looked up again, and when their
  // connections have moved.
  Moves moves_;
};

}  // namespace agent::emit
