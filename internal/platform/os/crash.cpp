#include "internal/platform/os/crash.h"

#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include "internal/platform/log/record.h"
#include "internal/platform/os/journal.h"

namespace agent::platform {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kReportedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::string_view SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

// The longest build id kept: GNU ld's default (SHA-1) is 20 bytes, and no
// style it offers is longer than 32.
constexpr std::size_t kMaxBuildIDBytes = 32;

// Room for the handler's own frames and the signal trampoline, which come
// before the faulting one and are left out of the record.
constexpr std::size_t kHandlerFrames = 8;

// The alternate stack of a thread: the handler and the unwinder use a few
// KiB; the kernel's signal frame takes up to about 3 KiB more with the
// largest vector registers (AVX-512).
constexpr std::size_t kSignalStackBytes = std::size_t{64} << 10;

// How long the record may wait for a full standard output that is
// non-blocking: a crash must not hang the process, and a reader that has
// not drained a pipe in this time will not.
constexpr int kWriteWaitMillis = 1000;

// A bounded writer over a fixed buffer: plain stores only.
class Out {
 public:
  Out(char* p, std::size_t room) : p_(p), end_(p + room), start_(p) {}

  void Put(std::string_view s) {
    const std::size_t n = std::min(s.size(), static_cast<std::size_t>(end_ - p_));
    std::memcpy(p_, s.data(), n);
    p_ += n;
  }
  void PutHex(uintptr_t v) {
    char digits[2 * sizeof v];
    std::size_t n = 0;
    do {
      digits[sizeof digits - ++n] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    Put(std::string_view(digits + sizeof digits - n, n));
  }
  char* At() const { return p_; }
  void Advance(char* to) { p_ = to; }
  std::size_t Size() const { return static_cast<std::size_t>(p_ - start_); }

 private:
  char* p_;
  char* end_;
  char* start_;
};

// What the handler needs, found at installation. A handler reaches nothing
// but globals; these are written before it is installed, and only read
// after.
struct Prepared {
  int fd = -1;
  bool journal = false;
  uintptr_t base = 0;
  uintptr_t start = 0;
  uintptr_t end = 0;
  char buildID[2 * kMaxBuildIDBytes] = {};
  std::size_t buildIDSize = 0;
};

Prepared gCrash;
// Set by the first thread into the handler; any other waits to die with it.
std::atomic<bool> gCrashing{false};
// The handler's buffers, outside any stack: the alternate one stays small,
// and only the first thread in uses them.
char gLine[kCrashRecordBytes];
void* gTrace[kMaxCrashFrames + kHandlerFrames];
uintptr_t gFrames[kMaxCrashFrames];

// The hex digits of the note's GNU build id, if this segment holds one.
void FindBuildID(const ElfW(Addr) base, const ElfW(Phdr) & note, Prepared& into) {
  const auto* p = reinterpret_cast<const unsigned char*>(base + note.p_vaddr);
  const unsigned char* end = p + note.p_memsz;
  auto aligned = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  while (static_cast<std::size_t>(end - p) >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    std::memcpy(&header, p, sizeof header);
    const unsigned char* name = p + sizeof header;
    const unsigned char* desc = name + aligned(header.n_namesz);
    if (desc > end || static_cast<std::size_t>(end - desc) < header.n_descsz) return;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(name, "GNU", 4) == 0 && header.n_descsz > 0 &&
        header.n_descsz <= kMaxBuildIDBytes) {
      for (std::size_t i = 0; i < header.n_descsz; ++i) {
        into.buildID[2 * i] = "0123456789abcdef"[desc[i] >> 4];
        into.buildID[2 * i + 1] = "0123456789abcdef"[desc[i] & 0xf];
      }
      into.buildIDSize = std::size_t{2} * header.n_descsz;
      return;
    }
    p = desc + aligned(header.n_descsz);
  }
}

// The first object dl_iterate_phdr reports is the program itself.
int ReadProgram(dl_phdr_info* info, std::size_t, void* data) {
  auto& into = *static_cast<Prepared*>(data);
  into.base = info->dlpi_addr;
  into.start = UINTPTR_MAX;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      into.start = std::min<uintptr_t>(into.start, info->dlpi_addr + segment.p_vaddr);
      into.end = std::max<uintptr_t>(into.end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_NOTE && into.buildIDSize == 0) {
      FindBuildID(info->dlpi_addr, segment, into);
    }
  }
  return 1;
}

// The instruction that faulted (or was running when the signal came).
uintptr_t InterruptedAt(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// The frames from the interrupted instruction outwards. The frames before it
// are the handler's and the trampoline's; where it cannot be found, every
// frame is kept. Each caller's frame is a return address, which points past
// its call: one byte back is the call itself, whose line is the one meant.
std::size_t CollectFrames(const void* context) {
  const int found = ::backtrace(gTrace, static_cast<int>(std::size(gTrace)));
  const auto count = static_cast<std::size_t>(std::max(found, 0));
  const uintptr_t interrupted = InterruptedAt(context);
  std::size_t first = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(gTrace[i]) == interrupted) {
      first = i;
      break;
    }
  }
  std::size_t n = 0;
  for (std::size_t i = first; i < count && n < kMaxCrashFrames; ++i, ++n) {
    const auto pc = reinterpret_cast<uintptr_t>(gTrace[i]);
    gFrames[n] = i == first && pc == interrupted ? pc : pc - 1;
  }
  return n;
}

// All of `data`, one write where the kernel allows, waiting a bounded time
// on a non-blocking descriptor that is full.
void WriteWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, kWriteWaitMillis) <= 0) return;
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void WriteRecord(int signal, const void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const std::size_t count = CollectFrames(context);
  const CrashRecord record{
      .journal = gCrash.journal,
      .at = {std::chrono::sys_time<nanoseconds>(seconds(now.tv_sec) + nanoseconds(now.tv_nsec)),
             LastLocalOffset()},
      .signal = signal,
      .buildID = std::string_view(gCrash.buildID, gCrash.buildIDSize),
      .frames = std::span<const uintptr_t>(gFrames, count),
      .base = gCrash.base,
      .start = gCrash.start,
      .end = gCrash.end,
  };
  WriteWhole(gCrash.fd, gLine, WriteCrashRecord(gLine, record));
}

// Back to the default action, and the signal again: it is blocked while its
// handler runs, so it is delivered as the handler returns, and ends the
// process by that signal (a fault would also recur on its instruction).
void DieBy(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
}

extern "C" void OnFatalSignal(int signal, siginfo_t*, void* context) {
  if (gCrashing.exchange(true)) {
    // Another thread is writing the record; the process dies by its signal.
    for (;;) ::pause();
  }
  const int saved = errno;
  WriteRecord(signal, context);
  errno = saved;
  DieBy(signal);
}

Error InstallStack(void*& stack) {
  stack = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (stack == MAP_FAILED) {
    stack = nullptr;
    return Error::FromErrno("mmap", errno);
  }
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kSignalStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    const int code = errno;
    ::munmap(stack, kSignalStackBytes);
    stack = nullptr;
    return Error::FromErrno("sigaltstack", code);
  }
  return {};
}

void RemoveStack(void* stack) {
  if (stack == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack, kSignalStackBytes);
}

}  // namespace

std::size_t WriteCrashRecord(char* out, const CrashRecord& record) {
  Out w(out, kCrashRecordBytes);
  if (record.journal) w.Put(JournalPrefix(Level::Error));
  w.Put(kRecordStart);
  w.Advance(WriteRFC3339Nano(w.At(), record.at));
  w.Put(LevelPart(Level::Error));
  w.Put(R"("fatal signal","signal":")");
  w.Put(SignalName(record.signal));
  w.Put(R"(","build_id":")");
  w.Put(record.buildID.substr(0, 2 * kMaxBuildIDBytes));
  w.Put(R"(","frames":")");
  const std::size_t count = std::min(record.frames.size(), kMaxCrashFrames);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) w.Put(" ");
    const uintptr_t pc = record.frames[i];
    if (pc >= record.start && pc < record.end) {
      w.Put("+0x");
      w.PutHex(pc - record.base);
    } else {
      w.Put("?");
    }
  }
  w.Put("\"");
  w.Put(kRecordEnd);
  return w.Size();
}

// The fixed text, the time, the build id and every frame at its longest.
static_assert(kCrashRecordBytes >=
              JournalPrefix(Level::Error).size() + kRecordStart.size() + kRFC3339NanoBytes +
                  LevelPart(Level::Error).size() +
                  std::string_view(R"("fatal signal","signal":"SIGSEGV","build_id":"",)"
                                   R"("frames":"")")
                      .size() +
                  2 * kMaxBuildIDBytes + kRecordEnd.size() +
                  kMaxCrashFrames * (1 + 3 + 2 * sizeof(uintptr_t)));

Error ReportCrashes(int fd) {
  if (kSanitized) return {};
  Prepared prepared;
  prepared.fd = fd;
  prepared.journal = IsJournalStream(fd);
  ::dl_iterate_phdr(&ReadProgram, &prepared);
  if (prepared.start >= prepared.end)
    return Error("crash report: the program's segments not found");
  if (prepared.buildIDSize == 0) return Error("crash report: the program has no build id");
  // The first backtrace loads the unwinder (dlopen, malloc); a handler must
  // find it loaded.
  void* warm[2];
  ::backtrace(warm, 2);
  // The handler takes the offset of the last record; learnt now, it holds
  // before the first.
  (void)NowLocal();
  void* stack = nullptr;
  if (const Error err = InstallStack(stack)) return Error::Wrap("crash report", err);
  gCrash = prepared;
  struct sigaction sa {};
  sa.sa_sigaction = &OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // No second fatal signal interrupts the record on this thread: a fault
  // while it is blocked ends the process at once.
  sigemptyset(&sa.sa_mask);
  for (const int signal : kReportedSignals) sigaddset(&sa.sa_mask, signal);
  for (const int signal : kReportedSignals) {
    if (::sigaction(signal, &sa, nullptr) != 0) {
      return Error::FromErrno("crash report: sigaction", errno);
    }
  }
  return {};
}

CrashStack::CrashStack() {
  if (kSanitized) return;
  (void)InstallStack(stack_);  // without one, only an overflow goes unreported
}

CrashStack::~CrashStack() { RemoveStack(stack_); }

}  // namespace agent::platform
