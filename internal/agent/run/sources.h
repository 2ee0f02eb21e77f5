#pragma once
// The sources the run loop waits on: each a descriptor and what to do when
// it is ready. The loop knows no source by name or by place, so a source
// added later cannot be served another's handler.
// Thread safety: not safe from several threads; it belongs to the loop's.

#include <poll.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <random>
#include <vector>

#include "internal/platform/base/error.h"

namespace agent::run {

// What the loop does when a source's descriptor polls readable. It runs on
// the loop's thread and must take what made the descriptor ready (a tick,
// a datagram), or the source is ready again at the next wait.
using Handler = std::function<void()>;

class Sources {
 public:
  // The wait itself, ::poll(2) or a test's stand-in.
  using Poll = std::function<int(pollfd*, nfds_t, int)>;

  explicit Sources(Poll poll);

  // Adds a source, to be waited on from the next Wait on.
  void Add(int fd, Handler ready);

  // Sleeps until at least one source is ready, then picks one of the ready
  // ones at random, so that none can starve the others, and returns its
  // place for Serve. A wait that a signal interrupts is waited again. A
  // failed wait is returned ("poll: <cause>"), as is a descriptor that
  // polls as an error or as not open ("poll: descriptor N is unusable"):
  // either would fail again at once.
  std::expected<std::size_t, platform::Error> Wait();

  // Runs the handler of the source that Wait picked.
  void Serve(std::size_t picked) const { handlers_[picked](); }

 private:
  Poll poll_;
  // In the order added; a source's descriptor and handler share a place.
  std::vector<pollfd> fds_;
  std::vector<Handler> handlers_;
  // The ready ones of the last wait, kept so that a wake-up allocates nothing.
  std::vector<std::size_t> ready_;
  std::minstd_rand rng_;
};

}  // namespace agent::run
