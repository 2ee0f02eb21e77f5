#pragma once
// The agent credential file: who the agent is towards the backend.

#include <cstddef>
#include <expected>
#include <string>

#include "internal/platform/base/error.h"

namespace agent::identity {

struct Cred {
  std::string AgentID;
  std::string Token;  // a secret: never logged
  std::string OrgID;  // optional
};

// The most a credential file may hold: 6 MiB. A token is sent as one
// header line, which the client caps at a little under 1 MiB; written
// entirely in JSON's \u escapes (six bytes for each byte) that longest token
// takes 5.6 MiB, and the rest leaves room for the identifier and the other
// members. Anything larger is no credential the agent could use (a device
// or a log file named by mistake), and is refused before it is held whole.
inline constexpr std::size_t kMaxFileBytes = std::size_t{6} << 20;

struct Store {
  std::string Path;

  // Reads, decodes and checks the file: the credential, with AgentID and
  // Token set, or the error alone, so that no token read from a rejected
  // file travels further. A read failure, a file larger than kMaxFileBytes
  // among them, is returned unchanged (IsNotExist() tells a missing file
  // apart); a decode failure, running out of memory included, is
  // "identity: parse cred: <cause>"; a missing agent_id or token is
  // "identity: incomplete credential file".
  std::expected<Cred, platform::Error> Load() const;
};

}  // namespace agent::identity
