#include "internal/platform/os/thread.h"

#include <pthread.h>

#include <csignal>
#include <string>
#include <system_error>
#include <utility>

namespace agent::platform {

namespace {

// The longest thread name the kernel keeps, without its terminator.
constexpr std::size_t kMaxThreadName = 15;

}  // namespace

std::expected<std::thread, Error> StartThread(std::string_view name, std::function<void()> body) {
  // A new thread starts with its creator's mask: blocked here for the
  // moment of its creation, and given back at once.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::expected<std::thread, Error> out = std::unexpected(Error());
  try {
    out = std::thread(std::move(body));
    const std::string shown(name.substr(0, kMaxThreadName));
    pthread_setname_np(out->native_handle(), shown.c_str());
  } catch (const std::system_error& e) {
    out = std::unexpected(Error(e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return out;
}

}  // namespace agent::platform
