// Log records: the exact line, one write per record, and the priority
// prefix on the journal stream only.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/log/logger.h"
#include "internal/platform/os/journal.h"

namespace agent::platform {
namespace {

// 2024-03-05T06:07:08.5 at +01:00.
Time FixedClock() {
  using namespace std::chrono;
  return {sys_time<nanoseconds>(seconds(1709615228) + milliseconds(500)), 3600};
}

// A datagram-like pair: each write(2) on one end is read back as exactly
// one message on the other, so a record split over several writes shows.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  Logger Log() const { return Logger(fds_[1], &FixedClock); }

  // The next single write, or "" when none is waiting.
  std::string NextWrite() {
    std::string buf(1 << 16, '\0');
    const ssize_t n = ::recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

  int fds_[2] = {-1, -1};
};

constexpr char kPrefix[] = R"({"time":"2024-03-05T06:07:08.5+01:00",)";

TEST_F(LoggerTest, RecordWithoutAttributes) {
  Log().LogInfo("agent running");
  EXPECT_EQ(NextWrite(), std::string(kPrefix) + R"("level":"INFO","msg":"agent running"})"
                                                "\n");
  EXPECT_EQ(NextWrite(), "");
}

TEST_F(LoggerTest, LevelsByName) {
  Log().LogWarn("w");
  Log().LogError("e");
  Log().Log(Level::Info, "i", {});
  EXPECT_EQ(NextWrite(), std::string(kPrefix) + R"("level":"WARN","msg":"w"})"
                                                "\n");
  EXPECT_EQ(NextWrite(), std::string(kPrefix) + R"("level":"ERROR","msg":"e"})"
                                                "\n");
  EXPECT_EQ(NextWrite(), std::string(kPrefix) + R"("level":"INFO","msg":"i"})"
                                                "\n");
}

TEST_F(LoggerTest, AttributesInTheOrderGiven) {
  const std::string owned = "from a std::string";
  Log().LogError("emit batch", {{"z", "first"},
                                {"error", owned},
                                {"n", 3},
                                {"neg", -7},
                                {"max", std::numeric_limits<int64_t>::max()},
                                {"min", std::numeric_limits<int64_t>::min()},
                                {"a", std::string_view("")}});
  EXPECT_EQ(NextWrite(), std::string(kPrefix) +
                             R"("level":"ERROR","msg":"emit batch","z":"first",)"
                             R"("error":"from a std::string","n":3,"neg":-7,)"
                             R"("max":9223372036854775807,"min":-9223372036854775808,"a":""})"
                             "\n");
}

TEST_F(LoggerTest, StringsEscapedWithoutHTMLEscaping) {
  Log().LogInfo("<b> & \"q\"\n", {{"url", "http://h/?a=1&b=<2>"}, {"k<&>", "\x01\u2028\xff"}});
  EXPECT_EQ(NextWrite(), std::string(kPrefix) +
                             R"("level":"INFO","msg":"<b> & \"q\"\n",)"
                             R"("url":"http://h/?a=1&b=<2>","k<&>":"\u0001\u2028\ufffd"})"
                             "\n");
}

// Records whose every name and text is written as it is take a shorter
// way than those with something to escape; the bytes must not show which.
TEST_F(LoggerTest, RecordsAreAlikeWhicheverPartNeedsEscaping) {
  const std::string made = "made at run time";
  Log().LogWarn("plain", {{"error", "tab\there"}, {"n", 1}});
  Log().LogWarn("plain", {{"k\"q", "v"}, {"n", 1}});
  Log().LogWarn(made, {{"n", 1}});
  Log().LogWarn("a literal\twith a tab", {{"n", 1}});
  Log().LogWarn(
      "nine",
      {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", "8"}, {"i", 9}});
  Log().LogWarn("eight",
                {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", "8"}});
  const std::string want[] = {
      R"("level":"WARN","msg":"plain","error":"tab\there","n":1})",
      R"("level":"WARN","msg":"plain","k\"q":"v","n":1})",
      R"("level":"WARN","msg":"made at run time","n":1})",
      R"("level":"WARN","msg":"a literal\twith a tab","n":1})",
      R"("level":"WARN","msg":"nine","a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":"8","i":9})",
      R"("level":"WARN","msg":"eight","a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":"8"})",
  };
  for (const std::string& w : want) EXPECT_EQ(NextWrite(), std::string(kPrefix) + w + "\n");
}

TEST_F(LoggerTest, LargeRecordIsStillOneWrite) {
  const std::string big(40000, 'x');
  Log().LogInfo("big", {{"data", big}});
  const std::string line = NextWrite();
  EXPECT_EQ(line.size(), std::string(kPrefix).size() + 38 + big.size());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(NextWrite(), "");
}

TEST(Logger, DefaultClockWritesLocalTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger(fds[1]).LogInfo("x");
  ::close(fds[1]);
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  // {"time":"YYYY-MM-DDThh:mm:ss[.f]<Z or offset>","level":"INFO","msg":"x"}
  EXPECT_EQ(line.rfind(R"({"time":")", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.find('"', 9)), R"(","level":"INFO","msg":"x"})"
                                            "\n")
      << line;
}

// "DEVICE:INODE" of a descriptor, as systemd writes JOURNAL_STREAM.
std::string StreamID(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// JOURNAL_STREAM set (or unset, for nullopt) for one test, then put back.
class JournalStreamTest : public LoggerTest {
 protected:
  void TearDown() override {
    if (saved_) {
      ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    LoggerTest::TearDown();
  }

  static void SetStream(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }

  // Each level once, as journald reads the stream: a leading "<N>" is
  // taken off and N is the priority (6, the stream's default, without one);
  // the rest of the line, less its newline, is the message.
  std::vector<std::pair<int, std::string>> ReadAsJournald() {
    Log().LogError("e", {{"n", 1}});
    Log().LogWarn("w");
    Log().LogInfo("i");
    std::vector<std::pair<int, std::string>> got;
    for (std::string line = NextWrite(); !line.empty(); line = NextWrite()) {
      int priority = 6;
      if (line.size() > 3 && line[0] == '<' && line[2] == '>' && line[1] >= '0' && line[1] <= '7') {
        priority = line[1] - '0';
        line.erase(0, 3);
      }
      EXPECT_EQ(line.back(), '\n');
      line.pop_back();
      got.emplace_back(priority, line);
    }
    return got;
  }

 private:
  std::optional<std::string> saved_ = [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }();
};

const std::string kError = std::string(kPrefix) + R"("level":"ERROR","msg":"e","n":1})";
const std::string kWarn = std::string(kPrefix) + R"("level":"WARN","msg":"w"})";
const std::string kInfo = std::string(kPrefix) + R"("level":"INFO","msg":"i"})";

TEST_F(JournalStreamTest, OnTheJournalEachLevelHasItsPriorityAndTheSameMessage) {
  SetStream(StreamID(fds_[1]));
  using Got = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(ReadAsJournald(), (Got{{3, kError}, {4, kWarn}, {6, kInfo}}));
  // The prefix is in the same write as its record.
  Log().LogError("e", {{"n", 1}});
  EXPECT_EQ(NextWrite(), "<3>" + kError + "\n");
}

TEST_F(JournalStreamTest, AnywhereElseTheLineIsUnchanged) {
  const std::string other = StreamID(fds_[0]);  // the other end: another inode
  const std::string mine = StreamID(fds_[1]);
  const std::string device = mine.substr(0, mine.find(':'));
  const std::string inode = mine.substr(mine.find(':') + 1);
  const std::optional<std::string> cases[] = {
      std::nullopt,   // started by hand
      other,          // a child's stdout that is not the journal
      "0:" + inode,   // the inode on another device
      device + ":0",  //
      "",             //
      ":",            //
      mine + ":1",    // not two numbers
      device + ":" + inode + "x",
      " " + mine,  //
      "-" + mine,  //
      inode,       // one number
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    SetStream(value);
    EXPECT_FALSE(IsJournalStream(fds_[1]));
    using Got = std::vector<std::pair<int, std::string>>;
    // Every line at the reader's default priority: nothing was prefixed.
    Log().LogError("e", {{"n", 1}});
    EXPECT_EQ(NextWrite(), kError + "\n");
    EXPECT_EQ(ReadAsJournald(), (Got{{6, kError}, {6, kWarn}, {6, kInfo}}));
  }
}

TEST_F(JournalStreamTest, AClosedDescriptorIsNotTheJournal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SetStream(StreamID(fds[1]));
  EXPECT_TRUE(IsJournalStream(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(IsJournalStream(fds[1]));
}

}  // namespace
}  // namespace agent::platform
