#pragma once
// Host name lookups of the client, made by the client itself and handed to
// libcurl as addresses, so that a lookup the system's resolver never ends
// costs one thread and its sockets however many posts meet it.
//
// libcurl's threaded resolver starts one thread per lookup; a transfer
// abandoned at its time limit leaves that thread (and its sockets) running
// until the system's resolver gives up, which resolv.conf's timeout and
// attempts may make minutes. A post every few seconds then piles them up.
// Here one lookup per name runs at a time, whoever asks: a later call while
// it still runs waits on that same lookup, within the caller's own limit.
// libcurl still decides when a name must be looked up (its DNS cache, its
// cache time-out); it is refused its own lookup, and given ours. The name of
// a connection in use is looked up again once libcurl's cache has let it go
// (Begin, see moves.h), to learn whether it moved.
// Thread safety: a Resolver may be used from several threads.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/error.h"
#include "internal/platform/os/context.h"

namespace agent::emit {

// At most this many lookups of names a redirect led to run at once: a call
// follows its redirects one after the other, so a few cover every call; more
// can only be a server redirecting to names that never resolve, which must
// not cost a thread each. The names every call needs (the target's host and
// its proxy's, see Resolver::AlwaysLookUp) are not counted: such a server
// must not keep the agent from its own backend.
inline constexpr std::size_t kMaxLookups = 4;

// How long libcurl keeps a name's addresses in its DNS cache (its default
// CURLOPT_DNS_CACHE_TIMEOUT, set as such), and so how long after a lookup
// the name a pooled connection was made to is looked up again: a connection
// needs no lookup, and a name that moved would otherwise never be followed
// while the old address answers.
inline constexpr std::chrono::seconds kLookupKept{60};

// A name libcurl looks up for a request, with the port it asks for.
struct HostPort {
  std::string host;
  int port = 0;
  bool operator==(const HostPort&) const = default;
};

// The names a request to `host`:`port` through `proxy` (as given
// to CURLOPT_PROXY, empty for none) makes libcurl look up, in the order it
// does: the proxy's host, and the target's where libcurl resolves it itself
// (no proxy, or a SOCKS4 or SOCKS5 proxy without remote resolution). IP
// literals, "localhost", names under ".localhost" and names that are not
// plain ASCII are left out: libcurl needs no lookup for the first three, and
// converts the last before looking it up, so those stay with libcurl's own
// resolver. A proxy setting libcurl could not parse gives none.
std::vector<HostPort> NamesToResolve(const std::string& host, int port, const std::string& proxy);

// The name whose address a connection for a request to `host`:`port`
// through `proxy` (as for NamesToResolve) goes to: the proxy's where there
// is one (CURLINFO_PRIMARY_IP is then the proxy's), else the target's. None
// where that name needs no lookup (an IP literal, say) or the proxy setting
// could not be parsed: its connection has no other address to move to.
std::optional<HostPort> ConnectionName(const std::string& host, int port, const std::string& proxy);

// Whether `connected`, a numeric address as CURLINFO_PRIMARY_IP gives it,
// is one of `answer`'s (numeric, as a lookup gives them): the same family
// and bytes, however each is written. An empty or unreadable `connected`
// says nothing of a move: true.
bool StillAnswered(std::string_view connected, const std::vector<std::string>& answer);

// One CURLOPT_RESOLVE line that gives libcurl `addresses` for `name` and
// lets them age out of its DNS cache like a lookup of its own ("+" prefix).
std::string ResolveLine(const HostPort& name, const std::vector<std::string>& addresses);

// One lookup's outcome: the addresses, or the system's reason it failed.
struct Found {
  std::vector<std::string> addresses;
  std::string failure;
};

// What a lookup runs on its thread; the system's resolver but in tests.
using LookupFunction = std::function<Found(const std::string& host)>;

class Resolver {
 public:
  struct Lookup;
  struct Table;

  explicit Resolver(LookupFunction lookup = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host` (numeric, IPv6 without brackets, in the
  // system's order), looked up on a thread of the resolver, or the one
  // lookup of `host` already running. Waits until `deadline` at most, and
  // not past the context's cancellation; the lookup itself goes on, for
  // later calls. Fails with "context canceled"; "name resolution of HOST
  // timed out after N ms" (N: `limit`, the caller's whole limit);
  // "name resolution of HOST failed: <the system's reason>"; or, with
  // kMaxLookups lookups of other names than AlwaysLookUp's already running,
  // "name resolution of HOST: N lookups still in progress". Never waits for
  // a lookup to end on return or destruction: a lookup outlives the resolver
  // and frees what it holds.
  std::expected<std::vector<std::string>, platform::Error> Addresses(
      const platform::Context& ctx, const std::string& host,
      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);

  // A lookup started ahead of need (Begin), whose outcome is read later
  // without waiting for it.
  class Pending {
   public:
    // Whether the outcome is in.
    bool Done() const;
    // Once Done(): the addresses, or "name resolution of HOST failed:
    // <the system's reason>".
    std::expected<std::vector<std::string>, platform::Error> Answer() const;

   private:
    friend class Resolver;
    explicit Pending(std::shared_ptr<Lookup> lookup) : lookup_(std::move(lookup)) {}
    std::shared_ptr<Lookup> lookup_;
  };

  // Starts a lookup of `host` on a thread of the resolver (or takes the one
  // already running) and returns at once. Fails as Addresses does when none
  // can be started.
  std::expected<Pending, platform::Error> Begin(const std::string& host);

  // `host` is always looked up, outside the kMaxLookups that the others
  // share (still one lookup of it at a time). Called before the first
  // Addresses.
  void AlwaysLookUp(std::string host);

 private:
  std::expected<std::shared_ptr<Lookup>, platform::Error> Find(const std::string& host);

  std::shared_ptr<Table> table_;
};

}  // namespace agent::emit
