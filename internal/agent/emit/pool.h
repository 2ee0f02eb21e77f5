#pragma once
// The client's connection pool: libcurl's multi handle, which keeps the
// connections between calls, and the one thread that closes them once the
// pool has sat idle for a while (libcurl itself closes a connection that is
// too old only when a later transfer looks for one).
//
// Lock order: `Mu()` (the transfers) before `idleMu_` (the idle closer's
// clock). A call holds `Mu()` from its first request to its last; the
// closer takes `Mu()` only to close the pool, never while it waits.
// Thread safety: safe from several threads, under the locks above.

#include <curl/curl.h>

#include <chrono>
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
// a flush every few seconds never leaves one idle for the limit above, and a
// connection needs no name lookup, so without this a backend whose name moved
// to another address would never be followed while the old one answers. As
// long as libcurl keeps a lookup (60 s): a name that moves is followed within
// two of these at most.
inline constexpr std::chrono::seconds kConnectionLifetime{60};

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
  // Closes every pooled connection now, between calls (a new multi handle,
  // as the closer makes).
  void CloseConnections() REQUIRES(mu_);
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
  platform::CondVar idle_;
};

}  // namespace agent::emit
