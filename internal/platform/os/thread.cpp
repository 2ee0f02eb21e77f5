#include "internal/platform/os/thread.h"

#include <pthread.h>

#include <csignal>
#include <string>
#include <system_error>
#include <utility>

#include "internal/platform/os/crash.h"

namespace agent::platform {

namespace {

// The longest thread name the kernel keeps, without its terminator.
constexpr std::size_t kMaxThreadName = 15;

}  // namespace

std::expected<std::thread, Error> StartThread(std::string_view name, std::function<void()> body) {
  // A new thread starts with its creator's mask: blocked here for the
  // moment of its creation, and given back at once. A fault on the thread
  // is reported as on any other: the kernel would end the process without
  // the crash report on a fault signal the thread blocks.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  for (const int signal : kFaultSignals) sigdelset(&all, signal);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::expected<std::thread, Error> out = std::unexpected(Error());
  try {
    // Named by itself before its body runs, so that nothing the body does
    // (nor anyone who looks at it) sees the thread under its creator's name.
    out =
        std::thread([shown = std::string(name.substr(0, kMaxThreadName)), body = std::move(body)] {
          pthread_setname_np(pthread_self(), shown.c_str());
          const CrashStack stack;
          body();
        });
  } catch (const std::system_error& e) {
    out = std::unexpected(Error(e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return out;
}

}  // namespace agent::platform
