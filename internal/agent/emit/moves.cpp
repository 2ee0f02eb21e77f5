#include "internal/agent/emit/moves.h"

#include <algorithm>
#include <utility>

namespace agent::emit {

Moves::Moves(Resolver& resolver, Clock::duration lookupKept)
    : resolver_(resolver), lookupKept_(lookupKept) {}

const std::optional<HostPort>& Moves::NameOf(const std::string& host, int port,
                                             const std::string& proxy) {
  if (nameOf_.port != port || nameOf_.host != host || nameOf_.proxy != proxy) {
    nameOf_ = NameOfLast{
        .host = host, .port = port, .proxy = proxy, .name = ConnectionName(host, port, proxy)};
  }
  return nameOf_.name;
}

std::optional<Moves::Answer> Moves::TakeAnswer(const HostPort& name, Pool& pool) {
  const auto found = std::ranges::find(watches_, name, &Watch::name);
  if (found == watches_.end()) return std::nullopt;
  Watch* const w = &*found;
  const auto now = Clock::now();
  if (w->pending && w->pending->Done()) {
    auto answer = w->pending->Answer();
    w->pending.reset();
    // An answer older than libcurl keeps one (the pool sat idle since) is
    // not taken: the name is looked up again.
    if (now - w->begun < lookupKept_) {
      w->lookedUp = now;
      ScheduleLookups(pool);
      // A failed lookup says nothing of a move: the next is a cache time
      // later.
      if (!answer) return std::nullopt;
      const bool moved = !StillAnswered(w->connected, *answer);
      return Answer{.addresses = std::move(*answer), .moved = moved};
    }
  }
  if (!w->pending && now - w->lookedUp >= lookupKept_) Begin(*w, now);
  return std::nullopt;
}

void Moves::BeginDueLookups(Pool& pool) {
  const auto now = Clock::now();
  for (Watch& w : watches_) {
    if (!w.pending && now - w.lookedUp >= lookupKept_) Begin(w, now);
  }
  lookupsDue_.reset();
  ScheduleLookups(pool);
}

void Moves::Begin(Watch& w, Clock::time_point now) {
  // Refused (the shared lookups are all taken): asked again later.
  if (auto started = resolver_.Begin(w.name.host)) {
    w.pending = std::move(*started);
    w.begun = now;
  }
}

// The pool's closer begins the next lookups when they are due: the earliest
// of the watched names without one under way.
void Moves::ScheduleLookups(Pool& pool) {
  std::optional<Clock::time_point> due;
  for (const Watch& w : watches_) {
    if (w.pending) continue;
    const Clock::time_point at = w.lookedUp + lookupKept_;
    if (!due || at < *due) due = at;
  }
  if (!due || due == lookupsDue_) return;
  lookupsDue_ = due;
  pool.LookUpAt(*due);
}

// The watch of `name`, made in place of the one used longest ago when there
// are kMaxWatched.
Moves::Watch& Moves::Watched(const HostPort& name) {
  auto w = std::ranges::find(watches_, name, &Watch::name);
  if (w != watches_.end()) return *w;
  if (watches_.size() < kMaxWatched) return watches_.emplace_back(Watch{.name = name});
  w = std::ranges::min_element(watches_, {}, &Watch::used);
  *w = Watch{.name = name};
  return *w;
}

void Moves::LookedUp(const HostPort& name, Pool& pool) {
  Watch& w = Watched(name);
  w.lookedUp = Clock::now();
  w.pending.reset();
  ScheduleLookups(pool);
}

void Moves::Connected(const HostPort& name, const char* ip, Pool& pool) {
  const bool known = std::ranges::find(watches_, name, &Watch::name) != watches_.end();
  Watch& w = Watched(name);
  w.used = Clock::now();
  if (ip != nullptr && w.connected != ip) w.connected = ip;
  if (known) return;
  // Addresses libcurl's cache held before the name was watched are at most
  // a cache time old.
  w.lookedUp = w.used;
  ScheduleLookups(pool);
}

}  // namespace agent::emit
