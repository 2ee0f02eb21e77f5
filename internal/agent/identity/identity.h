#pragma once
// The agent credential file: who the agent is towards the backend.

#include <expected>
#include <string>

#include "internal/platform/error.h"

namespace agent::identity {

struct Cred {
  std::string AgentID;
  std::string Token;  // a secret: never logged
  std::string OrgID;  // optional
};

struct Store {
  std::string Path;

  // Reads, decodes and checks the file: the credential, with AgentID and
  // Token set, or the error alone, so that no token read from a rejected
  // file travels further. A read failure is returned unchanged
  // (IsNotExist() tells a missing file apart); a decode failure is
  // "identity: parse cred: <cause>"; a missing agent_id or token is
  // "identity: incomplete credential file".
  std::expected<Cred, platform::Error> Load() const;
};

}  // namespace agent::identity
