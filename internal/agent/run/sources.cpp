/*
 * Turns many descriptors into one blocking poll: Add fills two vectors in step, Wait returns an
 * index into them, and Serve runs the handler at that index.
 */
#include "internal/agent/run/sources.h"

#include <cerrno>
#include <string>
#include <utility>

namespace agent::run {

Sources::Sources(Poll poll) : poll_(std::move(poll)), rng_(std::random_device{}()) {}

void Sources::Add(int fd, Handler ready) {
  fds_.push_back(pollfd{fd, POLLIN, 0});
  handlers_.push_back(std::move(ready));
  // Room for every source, so that the push_back in Wait never reallocates.
  ready_.reserve(fds_.size());
}

std::expected<std::size_t, platform::Error> Sources::Wait() {
  for (;;) {
    for (pollfd& f : fds_) f.revents = 0;
    if (poll_(fds_.data(), fds_.size(), -1) < 0) {
      if (errno == EINTR) continue;  // a signal: look again
      return std::unexpected(platform::Error::FromErrno("poll", errno));
    }
    ready_.clear();
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if ((fds_[i].revents & (POLLERR | POLLNVAL)) != 0) {
        return std::unexpected(
            platform::Error("poll: descriptor " + std::to_string(fds_[i].fd) + " is unusable"));
      }
      // Any other bit counts as ready, POLLHUP included, so a hang-up without data still reaches
      // the handler.
      if (fds_[i].revents != 0) ready_.push_back(i);
    }
    if (ready_.empty()) continue;
    if (ready_.size() == 1) return ready_.front();
    return ready_[std::uniform_int_distribution<std::size_t>(0, ready_.size() - 1)(rng_)];
  }
}

}  // namespace agent::run
