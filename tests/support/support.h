#pragma once
// Helpers shared by the unit tests.

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/value.h"

namespace agent::testing {

// A directory under /tmp that is removed with everything in it when the
// object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `content` to a file named `name` inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The events of a posted batch body, in order, each a decoded JSON object;
// empty, with a test failure, when the body is not a batch.
std::vector<platform::json::Value> PostedEvents(std::string_view body);

// The member `key` of a decoded JSON object, or nullptr.
const platform::json::Value* Member(const platform::json::Value& object, std::string_view key);

// A datagram socket of the test's own, bound where a service manager would
// listen: a path, or an abstract name ("@..." as in NOTIFY_SOCKET).
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& address);
  ~ManagerSocket();
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  bool Bound() const { return bound_; }
  // The next datagram, waited for at most `wait` (zero: one already there);
  // "<nothing>" when none came.
  std::string Receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The test binary runs under an emulator (qemu-user, AGENT_TEST_EMULATED=1
// from the build): a threadsafe death test, which runs the binary again by
// execv, cannot start there without binfmt.
inline bool Emulated() {
  const char* e = std::getenv("AGENT_TEST_EMULATED");
  return e != nullptr && std::string_view(e) == "1";
}

}  // namespace agent::testing
