/*
 * Looks host names up on detached threads, so that a caller can stop waiting while getaddrinfo
 * still blocks, and works out which names a request needs. Resolver::Find joins a lookup already
 * running for the host or has Start begin one; Addresses waits for it, while Begin hands it back
 * as a Pending to be asked later. On the thread, Run takes the lookup out of the table, stores the
 * outcome and then sets the latch that wakes the waiters. Threads and callers share the table and
 * the lookups through shared pointers, and none holds both their locks at once.
 */
#include "internal/agent/emit/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/agent/emit/proxy.h"
#include "internal/agent/emit/rules.h"
#include "internal/platform/base/ascii.h"
#include "internal/platform/base/mutex.h"
#include "internal/platform/base/thread_annotations.h"
#include "internal/platform/os/clock.h"
#include "internal/platform/os/latch.h"
#include "internal/platform/os/thread.h"

namespace agent::emit {

namespace {

using platform::Error;

bool IsIPLiteral(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  return inet_pton(AF_INET, host.c_str(), bytes.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

// Names libcurl resolves without a lookup of its own, and names it
// converts before one.
bool NeedsLookup(const std::string& host) {
  if (host.empty() || IsIPLiteral(host) || !platform::IsASCII(host)) return false;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  return name != "localhost" && !name.ends_with(".localhost");
}

}  // namespace

// With no proxy the target alone is looked up; with an http proxy, the proxy alone; with socks5,
// the proxy and then the target. Empty for a setting ParseProxy refuses, or when no name needs a
// lookup.
std::vector<HostPort> NamesToResolve(const std::string& host, int port, const std::string& proxy) {
  std::vector<HostPort> names;
  bool targetToo = proxy.empty();
  if (!proxy.empty()) {
    auto p = ParseProxy(proxy);
    if (!p) return names;
    if (NeedsLookup(p->host)) names.push_back({p->host, p->port});
    targetToo = p->targetLookedUpHere;
  }
  if (targetToo && NeedsLookup(host)) names.push_back({host, port});
  return names;
}

// The far end of the socket: through a proxy that is the proxy's host, even for socks5, where
// NamesToResolve lists the target too.
std::optional<HostPort> ConnectionName(const std::string& host, int port,
                                       const std::string& proxy) {
  HostPort name{host, port};
  if (!proxy.empty()) {
    auto p = ParseProxy(proxy);
    if (!p) return std::nullopt;
    name = {p->host, p->port};
  }
  if (!NeedsLookup(name.host)) return std::nullopt;
  return name;
}

namespace {

// An address's family and bytes; none for text that is not one.
struct Binary {
  // An IPv4 address fills 4 of the bytes and the rest stay zero, so the default comparison holds
  // for both families.
  int family = AF_UNSPEC;
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  bool operator==(const Binary&) const = default;
};

std::optional<Binary> ReadAddress(std::string_view text) {
  // A scope ("%eth0") names no other host.
  text = text.substr(0, text.find('%'));
  const std::string copy(text);
  Binary b;
  for (const int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, copy.c_str(), b.bytes.data()) == 1) {
      b.family = family;
      return b;
    }
  }
  return std::nullopt;
}

}  // namespace

// Compares parsed bytes, not text, so "::1" and "0:0:0:0:0:0:0:1" are the same address. A
// `connected` that is no address counts as still answered, since it cannot show a move; a valid
// one against an empty answer gives false.
bool StillAnswered(std::string_view connected, const std::vector<std::string>& answer) {
  const auto mine = ReadAddress(connected);
  if (!mine) return true;
  return std::ranges::any_of(answer, [&](const std::string& a) { return ReadAddress(a) == mine; });
}

std::string ResolveLine(const HostPort& name, const std::vector<std::string>& addresses) {
  std::string line = "+" + name.host + ":" + std::to_string(name.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) line += ',';
    const bool v6 = addresses[i].find(':') != std::string::npos;
    line += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return line;
}

// One lookup of one name, shared by its thread and every caller waiting on
// it. `done` is set once the outcome is in; `host`, `shared` and `done` are
// set once, before the thread starts.
struct Resolver::Lookup {
  std::string host;
  // Counted against kMaxLookups.
  bool shared = false;
  platform::Latch done;
  platform::Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  std::vector<std::string> addresses GUARDED_BY(mu);
  std::string failure GUARDED_BY(mu);

  Lookup(std::string name, platform::Latch latch) : host(std::move(name)), done(std::move(latch)) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
};

// The lookups running now, by name; shared with their threads, which may
// outlive the resolver.
struct Resolver::Table {
  explicit Table(LookupFunction function) : lookup(std::move(function)) {}
  // Called from several lookup threads at once, with no lock held.
  const LookupFunction lookup;
  // Set before the first lookup, then only read.
  std::vector<std::string> always;
  platform::Mutex mu;
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> running GUARDED_BY(mu);
  // Those of `running` that are shared.
  std::size_t shared GUARDED_BY(mu) = 0;
};

namespace {

std::string NumericHost(const sockaddr* addr) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* bytes = nullptr;
  if (addr->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  } else if (addr->sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  } else {
    return "";
  }
  // inet_ntop, not getnameinfo: no "%scope" that CURLOPT_RESOLVE refuses.
  if (inet_ntop(addr->sa_family, bytes, text.data(), text.size()) == nullptr) return "";
  return text.data();
}

// The lookup libcurl's threaded resolver makes: both families, stream
// sockets, the system's order, every address once.
Found SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  Found found;
  if (rc != 0) {
    found.failure = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
    return found;
  }
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    std::string text = NumericHost(a->ai_addr);
    if (!text.empty() && std::ranges::find(found.addresses, text) == found.addresses.end()) {
      found.addresses.push_back(std::move(text));
    }
  }
  freeaddrinfo(list);
  if (found.addresses.empty()) found.failure = "no address";
  return found;
}

void Run(const std::shared_ptr<Resolver::Table>& table,
         const std::shared_ptr<Resolver::Lookup>& lookup) {
  Found found = table->lookup(lookup->host);
  {
    platform::MutexLock lock(table->mu);
    // Taken out before the outcome is published: from here on Find starts a fresh lookup rather
    // than hand out an old answer, while those already waiting keep theirs through their pointers.
    table->running.erase(lookup->host);
    if (lookup->shared) --table->shared;
  }
  {
    platform::MutexLock lock(lookup->mu);
    lookup->addresses = std::move(found.addresses);
    lookup->failure = std::move(found.failure);
    lookup->finished = true;
  }
  // Last, because a waiter woken by it reads the outcome at once.
  lookup->done.Set();
}

// Copies the addresses, since several callers may read one lookup. It expects a finished lookup:
// before that both fields are empty, and it would return an empty list, not an error.
std::expected<std::vector<std::string>, Error> Outcome(Resolver::Lookup& lookup) {
  platform::MutexLock lock(lookup.mu);
  if (!lookup.failure.empty()) {
    return std::unexpected(
        Error("name resolution of " + lookup.host + " failed: " + lookup.failure));
  }
  return lookup.addresses;
}

Error TooMany(const std::string& host) {
  return Error("name resolution of " + host + ": " + std::to_string(kMaxLookups) +
               " lookups still in progress");
}

// Starts the lookup of `host` on a thread of its own; it holds what it
// uses, so it may run on after every caller has gone.
std::expected<std::shared_ptr<Resolver::Lookup>, Error> Start(
    const std::shared_ptr<Resolver::Table>& table, const std::string& host, bool shared) {
  auto latch = platform::Latch::New();
  if (!latch) return std::unexpected(latch.error());
  auto lookup = std::make_shared<Resolver::Lookup>(host, std::move(*latch));
  lookup->shared = shared;
  auto thread = platform::StartThread("lookup", [table, lookup] { Run(table, lookup); });
  if (!thread) return std::unexpected(Error::Wrap("name resolution of " + host, thread.error()));
  thread->detach();
  return lookup;
}

enum class Woken { Done, Cancelled, Deadline };

// Waits for `fd` to poll readable, the context's cancellation or `deadline`,
// whichever comes first.

Woken Wait(int fd, const platform::Context& ctx, std::chrono::steady_clock::time_point deadline) {
  std::array<pollfd, 2> fds{{{.fd = fd, .events = POLLIN, .revents = 0},
                             {.fd = ctx.Fd(), .events = POLLIN, .revents = 0}}};
  const nfds_t count = ctx.Fd() >= 0 ? 2 : 1;
  for (;;) {
    // Tested on every pass, so a wake-up by the context's descriptor comes round to here and
    // returns.
    if (ctx.Cancelled()) return Woken::Cancelled;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Woken::Deadline;
    // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop spin
    // until the deadline. A wait longer than kLongestPoll is cut to it, and the loop polls again.
    const auto ms =
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    const int n =
        ::poll(fds.data(), count,
               static_cast<int>(std::min<std::int64_t>(ms, platform::kLongestPoll.count())));
    if (n > 0 && (fds[0].revents & POLLIN) != 0) return Woken::Done;
    // A signal goes round again with the time left worked out anew; another poll error ends the
    // wait as the deadline would.
    if (n < 0 && errno != EINTR) return Woken::Deadline;
  }
}

}  // namespace

Resolver::Resolver(LookupFunction lookup)
    : table_(std::make_shared<Table>(lookup ? std::move(lookup) : SystemLookup)) {}

// Exempts the name from kMaxLookups: its lookup may start even when that many others are stuck.
void Resolver::AlwaysLookUp(std::string host) { table_->always.push_back(std::move(host)); }

// Running lookups hold the table and themselves: nothing to wait for.
Resolver::~Resolver() = default;

// Holds the table's lock from the search to the insertion, so two callers cannot start the same
// host twice, and a lookup that ends at once waits in Run until its entry is there to be erased
// and counted down.
std::expected<std::shared_ptr<Resolver::Lookup>, Error> Resolver::Find(const std::string& host) {
  platform::MutexLock lock(table_->mu);
  if (auto it = table_->running.find(host); it != table_->running.end()) return it->second;
  const bool shared = std::ranges::find(table_->always, host) == table_->always.end();
  // Checked after the search, so joining a running lookup is never refused.
  if (shared && table_->shared >= kMaxLookups) return std::unexpected(TooMany(host));
  auto started = Start(table_, host, shared);
  if (!started) return std::unexpected(started.error());
  table_->running.emplace(host, *started);
  if (shared) ++table_->shared;
  return std::move(*started);
}

// `deadline` ends the wait; `limit` is just the figure the message gives. Giving up does not stop
// the lookup, and a later call for the same host joins it while it runs.
std::expected<std::vector<std::string>, Error> Resolver::Addresses(
    const platform::Context& ctx, const std::string& host,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  auto lookup = Find(host);
  if (!lookup) return std::unexpected(lookup.error());
  switch (Wait((*lookup)->done.Fd(), ctx, deadline)) {
    case Woken::Cancelled:
      return std::unexpected(ctx.Err());
    case Woken::Deadline:
      return std::unexpected(Error("name resolution of " + host + " timed out after " +
                                       std::to_string(limit.count()) + " ms",
                                   platform::ErrorKind::TimedOut));
    case Woken::Done:
      break;
  }
  return Outcome(**lookup);
}

// Does not wait for the outcome: the caller asks Done first and then reads Answer.
std::expected<Resolver::Pending, Error> Resolver::Begin(const std::string& host) {
  auto lookup = Find(host);
  if (!lookup) return std::unexpected(lookup.error());
  return Pending(std::move(*lookup));
}

// `finished` is set under the same lock as the outcome, so once this is true Answer has it in
// full.
bool Resolver::Pending::Done() const {
  platform::MutexLock lock(lookup_->mu);
  return lookup_->finished;
}

std::expected<std::vector<std::string>, Error> Resolver::Pending::Answer() const {
  return Outcome(*lookup_);
}

}  // namespace agent::emit
