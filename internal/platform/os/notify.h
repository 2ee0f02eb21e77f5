#pragma once
// Notifications to the service manager that started the process: one
// datagram per message ("READY=1", "STATUS=...", "WATCHDOG=1") on an
// AF_UNIX datagram socket whose address the manager put into the
// environment. The descriptor is opened once and reused, so a ping costs
// one sendto(2).
// Thread safety: Send may be called from several threads (one sendto each);
// the rest is for the thread that owns the notifier.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "internal/platform/base/error.h"
#include "internal/platform/os/unique_fd.h"

namespace agent::platform {

// What the service manager told the process through its environment.
struct ServiceEnvironment {
  std::string notifySocket;  // NOTIFY_SOCKET: a path, or "@" and an abstract name
  // WATCHDOG_USEC when it is a positive number and WATCHDOG_PID, if set,
  // names this process; zero when the watchdog is off for us.
  std::chrono::microseconds watchdog{0};
};

// The watchdog period that `usec` and `pid` (the two variables' values,
// nullptr when unset) give the process `self`: zero when `usec` is unset,
// not a positive decimal number, or `pid` is set and is not `self`.
std::chrono::microseconds WatchdogPeriod(const char* usec, const char* pid, pid_t self);

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, then removes all
// three from the environment, so that no program this process might start
// inherits them and speaks for it. Call before any thread is started.
ServiceEnvironment TakeServiceEnvironment();

class Notifier {
 public:
  // A notifier that sends to `address` (a NOTIFY_SOCKET value), or one that
  // sends nothing when `address` is empty. An address that is neither an
  // absolute path nor "@name", or too long for a socket address, is
  // "notify: bad socket address \"...\""; a refused socket is
  // "notify: socket: <cause>".
  static std::expected<Notifier, Error> Open(std::string_view address);

  Notifier() = default;

  // Whether messages go anywhere.
  bool Enabled() const { return fd_.Get() >= 0; }

  // Sends `message` (newline-separated assignments) as one datagram.
  // Empty when sent, or when the notifier is disabled; otherwise
  // "notify: send: <cause>" (the manager is gone, its queue is full).
  // Never blocks: a manager that stopped reading costs a message, not the
  // caller's loop.
  Error Send(std::string_view message) const;

 private:
  UniqueFd fd_;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
};

}  // namespace agent::platform
