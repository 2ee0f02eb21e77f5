// Log records: the exact line, one write per record.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "internal/platform/log/logger.h"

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

}  // namespace
}  // namespace agent::platform
