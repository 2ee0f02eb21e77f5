// The one error type: its kinds and OS codes seen through wrapping, which
// is how a caller tells a cancellation from a time limit without its text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "internal/platform/base/error.h"

namespace agent::platform {
namespace {

TEST(Error, KindsAreFoundThroughWrapping) {
  const Error timedOut("request timed out after 5 ms", ErrorKind::TimedOut);
  const Error wrapped = Error::Wrap("emit: post events", Error::Wrap("over HTTP/1.1", timedOut));
  EXPECT_EQ(wrapped.Message(), "emit: post events: over HTTP/1.1: request timed out after 5 ms");
  EXPECT_EQ(wrapped.Kind(), ErrorKind::Other) << "a wrapper has no kind of its own";
  EXPECT_TRUE(wrapped.Is(ErrorKind::TimedOut));
  EXPECT_FALSE(wrapped.Is(ErrorKind::Cancelled));
  EXPECT_FALSE(Error().Is(ErrorKind::Other)) << "success is of no kind";
}

TEST(Error, AsKeepsTextCodeAndCause) {
  const Error cause = Error::FromErrno("read x", ENOENT);
  const Error err = Error::Wrap("agent config", cause).As(ErrorKind::Unsent);
  EXPECT_EQ(err.Message(), "agent config: read x: " + std::string(std::strerror(ENOENT)));
  EXPECT_EQ(err.Kind(), ErrorKind::Unsent);
  EXPECT_TRUE(err.IsNotExist());
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Code(), ENOENT);
  EXPECT_FALSE(Error().As(ErrorKind::Refused)) << "success stays success";
}

}  // namespace
}  // namespace agent::platform
