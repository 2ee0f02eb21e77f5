#include "internal/platform/os/notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace agent::platform {

namespace {

bool PositiveDecimal(const char* text, uint64_t& value) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end && value > 0;
}

// The variable's value (nullopt when unset), removed from the environment.
std::optional<std::string> TakeVariable(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> out;
  if (value != nullptr) out = value;
  ::unsetenv(name);
  return out;
}

const char* OrNull(const std::optional<std::string>& value) {
  return value ? value->c_str() : nullptr;
}

}  // namespace

std::chrono::microseconds WatchdogPeriod(const char* usec, const char* pid, pid_t self) {
  uint64_t period = 0;
  if (!PositiveDecimal(usec, period)) return std::chrono::microseconds::zero();
  if (pid != nullptr) {
    uint64_t owner = 0;
    // The variables were meant for the process that the manager started,
    // not for a child of it that inherited them.
    if (!PositiveDecimal(pid, owner) || owner != static_cast<uint64_t>(self)) {
      return std::chrono::microseconds::zero();
    }
  }
  // A period beyond what a duration holds is no watchdog anyone waits on.
  constexpr uint64_t kLongest = uint64_t{1} << 62;
  if (period > kLongest) period = kLongest;
  return std::chrono::microseconds(static_cast<int64_t>(period));
}

ServiceEnvironment TakeServiceEnvironment() {
  ServiceEnvironment env;
  env.notifySocket = TakeVariable("NOTIFY_SOCKET").value_or("");
  const auto usec = TakeVariable("WATCHDOG_USEC");
  const auto pid = TakeVariable("WATCHDOG_PID");
  env.watchdog = WatchdogPeriod(OrNull(usec), OrNull(pid), ::getpid());
  return env;
}

std::expected<Notifier, Error> Notifier::Open(std::string_view address) {
  Notifier n;
  if (address.empty()) return n;
  const bool abstract = address.front() == '@';
  if ((!abstract && address.front() != '/') || address.size() < 2 ||
      address.size() > sizeof n.addr_.sun_path) {
    return std::unexpected(Error("notify: bad socket address \"" + std::string(address) + "\""));
  }
  n.addr_.sun_family = AF_UNIX;
  std::memcpy(n.addr_.sun_path, address.data(), address.size());
  // An abstract name starts with a zero byte and is exactly as long as
  // given: no terminator is counted.
  if (abstract) n.addr_.sun_path[0] = '\0';
  n.addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  n.fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (n.fd_.Get() < 0) return std::unexpected(Error::FromErrno("notify: socket", errno));
  return n;
}

Error Notifier::Send(std::string_view message) const {
  if (!Enabled()) return {};
  for (;;) {
    const ssize_t n = ::sendto(fd_.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return Error::FromErrno("notify: send", errno);
  }
}

}  // namespace agent::platform
