#include "internal/agent/emit/pool.h"

#include <utility>

#include "internal/agent/emit/curl.h"
#include "internal/platform/os/thread.h"

namespace agent::emit {

Pool::Pool(Clock::duration idlePeriod) : idlePeriod_(idlePeriod) {
  InitCurl();
  multi_ = curl_multi_init();
}

Pool::~Pool() {
  {
    platform::MutexLock lock(idleMu_);
    stopping_ = true;
  }
  idle_.NotifyAll();
  if (closer_.joinable()) closer_.join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

// libcurl closes a pooled connection that is too old only when a later
// transfer looks for one, so after a post the connection stayed open (or in
// CLOSE-WAIT once the server had closed it) until the next post, minutes
// later. One thread of the client sleeps until the pool has been idle for
// the idle period and then closes every pooled connection (all of them have
// been idle that long: every one was last used by the last call, or
// before). It wakes once per idle period and never while calls keep the
// pool busy; it holds `mu_` while it closes, so it never meets a transfer.
// Keeping this in the client leaves the agent's run loop as it is.
//
// The thread waits under a lock of its own (`idleMu_`), not under `mu_`:
// waiting for `mu_` to begin its wait, a thread started during back-to-back
// posts lost the lock to the next call again and again, and every call
// paid a wake-up of it.
void Pool::MarkIdle() {
  {
    platform::MutexLock lock(idleMu_);
    // A thread already waiting for a due time wakes then and finds the later
    // one on its own, so only one waiting for a first idle moment is woken:
    // back-to-back posts do not wake it every time.
    const bool closerWaits = !idleSince_;
    idleSince_ = Clock::now();
    if (closerWaits) idle_.NotifyOne();
  }
  if (closer_.joinable()) return;
  // Without a thread libcurl still refuses to reuse a connection that old:
  // the next call tries again.
  if (auto thread = platform::StartThread("idle-close", [this] { CloseIdleConnections(); })) {
    closer_ = std::move(*thread);
  }
}

void Pool::CloseConnections() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = curl_multi_init();
}

bool Pool::IdleLongEnough() const {
  return idleSince_ && Clock::now() >= *idleSince_ + idlePeriod_;
}

void Pool::CloseIdleConnections() {
  platform::MutexLock idleLock(idleMu_);
  while (!stopping_) {
    if (!idleSince_) {
      idle_.Wait(idleMu_);
      continue;
    }
    if (!IdleLongEnough()) {
      idle_.WaitUntil(idleMu_, *idleSince_ + idlePeriod_);
      continue;
    }
    // A call may have ended meanwhile and made the pool busy again.
    idleLock.Unlock();
    {
      platform::MutexLock transfers(mu_);
      platform::MutexLock again(idleMu_);
      if (!stopping_ && IdleLongEnough()) {
        // No transfer is attached between calls, so a new multi handle is a
        // new, empty pool; the old one's connections are closed with it.
        CloseConnections();
        idleSince_.reset();
      }
    }
    idleLock.Lock();
  }
}

}  // namespace agent::emit
