#pragma once
// The client's connection pool: libcurl's multi handle, which keeps the
// connections between calls, and the one thread that closes them once the
// pool has sat idle for a while (libcurl itself closes a connection that is
// too old only when a later transfer looks for one). The same thread says
// when the names of pooled connections are due to be looked up again.
//
// Lock order: `Mu()` (the transfers) before `idleMu_` (the idle closer's
// clock). A call holds `Mu()` from its first request to its last; the
// closer takes `Mu()` only to close the pool, never while it waits.
// Thread safety: safe from several threads, under the locks above.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "internal/platform/base/mutex.h"
#include "internal/platform/base/thread_annotations.h"

namespace agent::emit {

// How long the pool may sit unused before its connections are closed, and
// the longest libcurl may keep one unused for reuse (CURLOPT_MAXAGE_CONN):
// long enough that a flush every few seconds reuses its connection, short
// enough that an agent between bursts holds no socket the server has
// long given up on (a connection in CLOSE-WAIT).
inline constexpr std::chrono::seconds kIdleConnectionLimit{90};

// The longest a connection is used, however busy (CURLOPT_MAXLIFETIME_CONN):
// a backstop. A connection is kept for as long as its address is still its
// name's (the name is looked up again every kLookupKept, see moves.h), and
// a flush every few seconds never leaves it idle for the limit above. An
// hour, at one reconnect an hour, bounds what the address check cannot see:
// a server drained behind an address that stays in the answer, or a name
// whose lookups keep failing.
inline constexpr std::chrono::seconds kConnectionLifetime{3600};

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  // `idlePeriod` is kIdleConnectionLimit but in tests. Makes the multi
  // handle (null when libcurl could not: every call then fails) and no
  // thread: the closer starts with the first MarkIdle.
  explicit Pool(Clock::duration idlePeriod = kIdleConnectionLimit);
  // Stops the closer, without waiting for its idle period, then closes
  // every pooled connection.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The lock of the transfers: one transfer at a time uses the pool.
  platform::Mutex& Mu() RETURN_CAPABILITY(mu_) { return mu_; }
  // The multi handle, or null (see the constructor). The closer replaces it
  // by a new one between calls, so a caller asks again after taking Mu().
  CURLM* Multi() REQUIRES(mu_) { return multi_; }
  // Says that a call has ended (a connection may sit in the pool from now
  // on) and starts the closer if it is not running yet. Without a thread,
  // libcurl still refuses to reuse a connection older than the period.
  void MarkIdle() REQUIRES(mu_);
  // Closes every pooled connection now, between calls: the next request
  // makes a new one.
  void CloseConnections() REQUIRES(mu_);
  // `due` runs on the closer's thread, with neither lock held, once the time
  // last given to LookUpAt has come. Set before the first call.
  void OnLookupDue(std::function<void()> due) { lookupDue_ = std::move(due); }
  // When `due` runs next, in place of the time given before.
  void LookUpAt(Clock::time_point at) REQUIRES(mu_) EXCLUDES(idleMu_);
  Clock::duration IdlePeriod() const { return idlePeriod_; }

 private:
  void CloseIdleConnections() EXCLUDES(mu_, idleMu_);
  bool IdleLongEnough() const REQUIRES(idleMu_);

  const Clock::duration idlePeriod_;
  platform::Mutex mu_ ACQUIRED_BEFORE(idleMu_);
  CURLM* multi_ GUARDED_BY(mu_) = nullptr;
  std::thread closer_ GUARDED_BY(mu_);

  // The end of the last call, while connections may sit in the pool.
  platform::Mutex idleMu_;
  std::optional<Clock::time_point> idleSince_ GUARDED_BY(idleMu_);
  bool stopping_ GUARDED_BY(idleMu_) = false;
  std::optional<Clock::time_point> lookUpAt_ GUARDED_BY(idleMu_);
  // Set before the closer starts, then only read.
  std::function<void()> lookupDue_;
  platform::CondVar idle_;
};

}  // namespace agent::emit
