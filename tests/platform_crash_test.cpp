// The crash report: its record is the logger's line to the byte, and a
// fault on any thread (a stack overflow too) leaves it before the process
// dies by the same signal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/log/logger.h"
#include "internal/platform/os/crash.h"
#include "internal/platform/os/thread.h"
#include "tests/support/support.h"

namespace agent::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_time;

Time gNow;
Time Now() { return gNow; }

// What the logger writes for the same record, to a descriptor that is, or
// is not, the journal stream.
std::string LoggerLine(bool journal, std::string_view buildID, std::string_view frames) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  const char* saved = std::getenv("JOURNAL_STREAM");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct stat st {};
  EXPECT_EQ(::fstat(fds[1], &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (journal) {
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  Logger(fds[1], &Now)
      .LogError("fatal signal", {{"signal", "SIGSEGV"}, {"build_id", buildID}, {"frames", frames}});
  if (old) {
    ::setenv("JOURNAL_STREAM", old->c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  std::string line(1 << 16, '\0');
  const ssize_t n = ::recv(fds[0], line.data(), line.size(), MSG_DONTWAIT);
  line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(fds[0]);
  ::close(fds[1]);
  return line;
}

std::string CrashLine(const CrashRecord& record) {
  std::string line(kCrashRecordBytes, '\0');
  line.resize(WriteCrashRecord(line.data(), record));
  return line;
}

constexpr char kBuildID[] = "a0ff5a73570d32164c6a3ada8022aca6d93686be";
constexpr uintptr_t kBase = 0x7f0000000000;
constexpr uintptr_t kEnd = kBase + 0x200000;

TEST(CrashRecord, IsTheLoggersLineToTheByte) {
  // Inside the program, below it, its first byte, its last, its end.
  const std::vector<uintptr_t> frames = {kBase + 0x4f2a1, kBase - 1, kBase, kEnd - 1, kEnd, 0};
  const char* const want = "+0x4f2a1 ? +0x0 +0x1fffff ? ?";
  const struct {
    const char* what;
    Time at;
  } times[] = {
      {"an hour east, half a second",
       {sys_time<nanoseconds>(seconds(1709615228) + nanoseconds(500'000'000)), 3600}},
      {"UTC, a whole second", {sys_time<nanoseconds>(seconds(1709615228)), 0}},
      {"west, every digit",
       {sys_time<nanoseconds>(seconds(1) + nanoseconds(123'456'789)), -7 * 3600}},
      {"beyond a writable offset",
       {sys_time<nanoseconds>(seconds(1709615228) + nanoseconds(5)), 25 * 3600}},
  };
  for (const auto& t : times) {
    for (const bool journal : {false, true}) {
      SCOPED_TRACE(std::string(t.what) + (journal ? ", on the journal" : ""));
      gNow = t.at;
      const CrashRecord record{.journal = journal,
                               .at = t.at,
                               .signal = SIGSEGV,
                               .buildID = kBuildID,
                               .frames = frames,
                               .base = kBase,
                               .start = kBase,
                               .end = kEnd};
      const std::string logged = LoggerLine(journal, kBuildID, want);
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(CrashLine(record), logged);
    }
  }
}

TEST(CrashRecord, NamesEachReportedSignal) {
  const std::pair<int, const char*> cases[] = {{SIGSEGV, "SIGSEGV"},
                                               {SIGBUS, "SIGBUS"},
                                               {SIGFPE, "SIGFPE"},
                                               {SIGILL, "SIGILL"},
                                               {SIGABRT, "SIGABRT"}};
  for (const auto& [signal, name] : cases) {
    const std::string line = CrashLine({.journal = false,
                                        .at = {},
                                        .signal = signal,
                                        .buildID = kBuildID,
                                        .frames = {},
                                        .base = 0,
                                        .start = 0,
                                        .end = 0});
    EXPECT_NE(line.find(std::string(R"("signal":")") + name + R"(",)"), std::string::npos) << line;
  }
}

// The most frames, each at its longest, and the longest build id: the line
// stays within its stated room and shows the capped number of frames.
TEST(CrashRecord, AtItsLongestItKeepsItsCapAndItsRoom) {
  const std::vector<uintptr_t> frames(kMaxCrashFrames + 10, UINTPTR_MAX - 1);
  const std::string buildID(64, 'f');
  std::string buf(kCrashRecordBytes + 16, '#');
  const std::size_t size = WriteCrashRecord(
      buf.data(), {.journal = true,
                   .at = {sys_time<nanoseconds>(nanoseconds(INT64_MAX)), -(23 * 3600 + 59 * 60)},
                   .signal = SIGSEGV,
                   .buildID = buildID,
                   .frames = frames,
                   .start = 0,
                   .end = UINTPTR_MAX});
  ASSERT_LE(size, kCrashRecordBytes);
  EXPECT_EQ(buf.substr(kCrashRecordBytes), std::string(16, '#'));
  const std::string line = buf.substr(0, size);
  EXPECT_TRUE(line.ends_with("\"}\n")) << line;
  std::size_t shown = 0;
  for (std::size_t at = line.find("+0xfffffffffffffffe"); at != std::string::npos;
       at = line.find("+0xfffffffffffffffe", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, kMaxCrashFrames);
  EXPECT_NE(line.find(buildID), std::string::npos);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Faults made for real, not sent: the compiler cannot know the pointer,
// nor the depth at which the recursion stops.
volatile int* volatile gNowhere = nullptr;
volatile long gDepth = 1L << 40;

void Fault() { *gNowhere = 1; }

// Called, never jumped to: a frame of this program is left under abort.
[[noreturn]] void Abort() { std::abort(); }

long Deep(long n) {
  volatile char page[4096];
  page[0] = static_cast<char>(n);
  if (n < gDepth) return Deep(n + 1) + page[0];
  return page[0];
}

void OnWorker(void (*body)()) {
  auto thread = StartThread("faulty", [body] { body(); });
  if (!thread) std::_Exit(3);
  thread->join();
}

// The record on standard error, where the death test reads it: the whole
// line, with at least one frame inside the program.
std::string RecordPattern(const char* signal) {
  return std::string(R"(\{"time":"[^"]+","level":"ERROR","msg":"fatal signal","signal":")") +
         signal + R"(","build_id":"[0-9a-f]{40}","frames":"[^"]*\+0x[0-9a-f]+[^"]*"\})";
}

TEST(CrashReportDeathTest, EachFaultIsReportedThenKillsByItsSignal) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own handler reports faults in this build";
  if (agent::testing::Emulated()) {
    GTEST_SKIP() << "death test not run under an emulator: its re-run of the binary cannot start";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    void (*body)();
    int signal;
    const char* name;
  } cases[] = {
      {"a bad pointer on the main thread", [] { Fault(); }, SIGSEGV, "SIGSEGV"},
      {"a bad pointer on a thread of the agent's, which blocks other signals",
       [] { OnWorker(&Fault); }, SIGSEGV, "SIGSEGV"},
      {"the main thread's stack overflowing", [] { (void)Deep(0); }, SIGSEGV, "SIGSEGV"},
      {"a thread's stack overflowing", [] { OnWorker([] { (void)Deep(0); }); }, SIGSEGV, "SIGSEGV"},
      {"an abort on a thread", [] { OnWorker(&Abort); }, SIGABRT, "SIGABRT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          if (ReportCrashes(2)) std::_Exit(2);
          c.body();
          std::_Exit(0);
        },
        ::testing::KilledBySignal(c.signal), RecordPattern(c.name));
  }
}

}  // namespace
}  // namespace agent::platform
