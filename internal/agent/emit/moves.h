#pragma once
// Which names of pooled connections are due to be looked up again, and
// whether a connection's address is still its name's.
//
// A connection needs no lookup, so the name of one kept busy would never be
// looked up again. Once libcurl's DNS cache has let the name's addresses go,
// the resolver looks it up on a thread of its own, begun by the pool's
// closer at that time (BeginDueLookups) or before a request (TakeAnswer),
// and a later request takes the answer without waiting for it. When the
// connected address is no longer in it, the transfer closes the pool's
// connections, so that its request connects to the name's new address:
// libcurl cannot drop one connection, and beside a fresh one
// (CURLOPT_FRESH_CONNECT) the old stays pooled, open to the old address and
// free to be reused. Either way libcurl's DNS cache gets the answer, for the
// next connection.
// Thread safety: none of its own; its owner holds the pool's lock around
// every use.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/emit/pool.h"
#include "internal/agent/emit/resolve.h"
#include "internal/platform/base/thread_annotations.h"

namespace agent::emit {

class Moves {
 public:
  using Clock = std::chrono::steady_clock;

  // `resolver` makes the lookups and outlives this; `lookupKept` is how
  // long libcurl keeps a name's addresses (kLookupKept but in tests), and so
  // how long after a lookup a watched name is looked up again.
  Moves(Resolver& resolver, Clock::duration lookupKept);
  Moves(const Moves&) = delete;
  Moves& operator=(const Moves&) = delete;

  // The name whose address a connection for a request to `host`:`port`
  // through `proxy` goes to (ConnectionName), kept from the request before:
  // nearly every request goes where the one before went, and a proxy
  // setting costs a parse.
  const std::optional<HostPort>& NameOf(const std::string& host, int port,
                                        const std::string& proxy);

  // The answer of a lookup of `name` taken before a request to it.
  struct Answer {
    // For libcurl's DNS cache.
    std::vector<std::string> addresses;
    // The address the last request went to is not among them: the pool's
    // connections are to be closed.
    bool moved = false;
  };
  // Before a request to `name`: the answer of its lookup once it is in and
  // no older than libcurl keeps one (an older one is dropped, and the name
  // looked up again); none when there is no such answer, or the lookup
  // failed (which says nothing of a move). Begins the name's lookup when it
  // is due. A name never watched costs a search of the few watched.
  std::optional<Answer> TakeAnswer(const HostPort& name, Pool& pool) REQUIRES(pool.Mu());

  // libcurl's DNS cache has just been given `name`'s addresses (by the
  // resolver, for a request): a lookup under way is no newer.
  void LookedUp(const HostPort& name, Pool& pool) REQUIRES(pool.Mu());

  // A request went to `name`, connected to `ip` (CURLINFO_PRIMARY_IP, null
  // when libcurl has none): the address to check from now on, and the name
  // watched from now on.
  void Connected(const HostPort& name, const char* ip, Pool& pool) REQUIRES(pool.Mu());

  // Begins the lookups of the watched names that are due, and tells `pool`
  // when the next are (Pool::LookUpAt); the pool's closer calls it then.
  void BeginDueLookups(Pool& pool) REQUIRES(pool.Mu());

 private:
  // A name connections were made to, watched for a move.
  struct Watch {
    HostPort name;
    // When libcurl's DNS cache last got the name's addresses.
    Clock::time_point lookedUp{};
    // CURLINFO_PRIMARY_IP of the last request that went to the name.
    std::string connected{};
    // The lookup made once `lookedUp` is a cache time old, read by a later
    // request, and when it began.
    std::optional<Resolver::Pending> pending{};
    Clock::time_point begun{};
    Clock::time_point used{};
  };

  Watch& Watched(const HostPort& name);
  void Begin(Watch& w, Clock::time_point now);
  void ScheduleLookups(Pool& pool) REQUIRES(pool.Mu());

  Resolver& resolver_;
  const Clock::duration lookupKept_;
  // The last destination's ConnectionName (NameOf).
  struct NameOfLast {
    std::string host;
    int port = -1;
    std::string proxy;
    std::optional<HostPort> name;
  };
  NameOfLast nameOf_;
  // The backend's name, and maybe a few a redirect leads to: a name left
  // out for more is kept to kConnectionLifetime alone.
  static constexpr std::size_t kMaxWatched = 4;
  std::vector<Watch> watches_;
  // The time last given to the pool's LookUpAt.
  std::optional<Clock::time_point> lookupsDue_;
};

}  // namespace agent::emit
