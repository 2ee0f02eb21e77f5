#pragma once
// The trace a crash leaves. The agent writes no core file (it holds a
// token), so on a fatal signal it writes one last log record instead, at
// ERROR, exactly as the logger would write it:
//   {"time":"...","level":"ERROR","msg":"fatal signal","signal":"SIGSEGV",
//    "build_id":"<hex>","frames":"? +0x4f2a1 +0x4e110"}
// then dies by the same signal, so that its supervisor sees the true cause
// (status=11/SEGV). "frames" runs from the faulting instruction outwards;
// each frame inside the program is its offset from the program's load
// address, which addr2line resolves against the unstripped binary or its
// debug file (found by the build id); a frame elsewhere (the C library,
// libcurl) is "?". The record holds no address, no memory contents and no
// text from memory: nothing of the token, nor of the layout of the process.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/platform/base/error.h"
#include "internal/platform/os/clock.h"

namespace agent::platform {

// The signals of a fault in the running code: the kernel sends one to the
// thread that faulted, and kills the whole process at once if that thread
// blocks it, so no thread blocks them.
inline constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The frames a record shows at most, the innermost first: the agent's
// deepest call chain (run loop, flush, post, libcurl, OpenSSL) is well under
// half of it, and the record stays one short line.
inline constexpr std::size_t kMaxCrashFrames = 64;

// Installs the crash report for the fault signals and SIGABRT (an assert,
// std::terminate, systemd's watchdog), with records written to `fd` (with
// the journal prefix when `fd` is the journal stream, as the logger
// decides it). Everything a signal handler may not do is done here: the
// program's load address and build id (from its own note, by
// dl_iterate_phdr), the unwinder's first use (which loads libgcc), an
// alternate signal stack for this thread (so a stack overflow is reported
// too), and the local offset, which the handler takes from the last record
// (LastLocalOffset), since localtime_r is not async-signal-safe.
// Returns "crash report: <what failed>", and the report is not installed. In a build
// with AddressSanitizer or ThreadSanitizer it installs nothing and returns
// no error: their own handler reports a fault, with symbols.
// Thread safety: call once, from the main thread, before other threads.
Error ReportCrashes(int fd);

// What a thread of the agent's own holds while it runs: an alternate
// signal stack, so that a stack overflow on it is reported as on the main
// thread. A thread without one still dies by SIGSEGV, with no record.
class CrashStack {
 public:
  CrashStack();
  ~CrashStack();
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;

 private:
  void* stack_ = nullptr;
};

// The parts of one record, for WriteCrashRecord.
struct CrashRecord {
  bool journal = false;
  Time at;
  int signal = 0;
  // Lower-case hex digits.
  std::string_view buildID;
  // The code addresses, innermost first, as found in memory.
  std::span<const uintptr_t> frames;
  // Where the program is: a frame in [start, end) is written as its offset
  // from `base`.
  uintptr_t base = 0;
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The most bytes WriteCrashRecord writes.
inline constexpr std::size_t kCrashRecordBytes = 256 + kMaxCrashFrames * 20;

// The record's line at `out`, which has room for kCrashRecordBytes; returns
// its size. Frames beyond kMaxCrashFrames are left out. Async-signal-safe.
std::size_t WriteCrashRecord(char* out, const CrashRecord& record);

}  // namespace agent::platform
