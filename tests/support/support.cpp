/*
 * Gives unit tests throwaway directories, access to decoded JSON batches, and a Unix datagram
 * socket to receive on. The directory and the socket belong to their objects, whose destructors
 * release them. Event lookup reports a malformed batch as a test failure, while a socket that
 * could not bind only shows through its flag.
 */
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/platform/json/read.h"

namespace agent::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

const platform::json::Value* Member(const platform::json::Value& object, std::string_view key) {
  if (object.Type() != platform::json::Value::Kind::Object) return nullptr;
  for (const auto& member : object.AsObject()) {
    // With duplicate keys the first one wins.
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::vector<platform::json::Value> PostedEvents(std::string_view body) {
  auto doc = platform::json::Parse(body);
  const platform::json::Value* events = doc ? Member(*doc, "events") : nullptr;
  if (events == nullptr || events->Type() != platform::json::Value::Kind::Array) {
    ADD_FAILURE() << "not a batch: " << body.substr(0, 200);
    return {};
  }
  return events->AsArray();
}

ManagerSocket::ManagerSocket(const std::string& address) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || address.empty() || address.size() > sizeof(sockaddr_un::sun_path)) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (address.front() == '@') addr.sun_path[0] = '\0';
  // An abstract name is delimited by this length, not by a terminator: "@ab" gives the offset plus
  // 3, and counting trailing zeros would bind another name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

ManagerSocket::~ManagerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ManagerSocket::Receive(std::chrono::milliseconds wait) const {
  // Bounded: a datagram that never comes fails the test instead of hanging it.
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return "<nothing>";
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  // An empty datagram yields an empty string, distinct from "<nothing>"; one over 4096 bytes is
  // cut.
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace agent::testing
