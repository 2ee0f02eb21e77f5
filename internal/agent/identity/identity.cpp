/*
 * Loads the credential by a size-capped read, a decode driven by a key-to-member table, and a
 * final check, stopping at the first failure.
 */
#include "internal/agent/identity/identity.h"

#include "internal/platform/decode/field.h"
#include "internal/platform/decode/from_json.h"
#include "internal/platform/os/file.h"

namespace agent::identity {

namespace {

using platform::Error;

constexpr platform::Field<Cred> kCredFields[] = {
    {"agent_id", &Cred::AgentID},
    {"token", &Cred::Token},
    {"org_id", &Cred::OrgID},
};

}  // namespace

std::expected<Cred, Error> Store::Load() const {
  auto bytes = platform::ReadFile(Path, kMaxFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  Cred cred;
  if (auto err = platform::DecodeJSONText(*bytes, kCredFields, cred)) {
    return std::unexpected(Error::Wrap("identity: parse cred", err));
  }
  // A key absent from the JSON leaves its string empty, so this catches a missing member and ""
  // alike; OrgID may stay empty.
  if (cred.AgentID.empty() || cred.Token.empty()) {
    return std::unexpected(Error("identity: incomplete credential file"));
  }
  return cred;
}

}  // namespace agent::identity
