#include "internal/agent/identity/identity.h"

#include "internal/platform/field.h"
#include "internal/platform/file.h"
#include "internal/platform/json_decode.h"
#include "internal/platform/json_read.h"

namespace agent::identity {

namespace {

using platform::Error;

constexpr platform::Field<Cred> kCredFields[] = {
    {"agent_id", &Cred::AgentID},
    {"token", &Cred::Token},
    {"org_id", &Cred::OrgID},
};

Error Decode(std::string_view bytes, Cred& cred) {
  auto document = platform::json::Parse(bytes);
  if (!document) return document.error();
  return platform::json::DecodeInto(*document, platform::Bind(kCredFields, cred));
}

}  // namespace

// A failed load hands back an empty credential, so that no token read from
// a rejected file travels further.
std::pair<Cred, Error> Store::Load() const {
  auto bytes = platform::ReadFile(Path);
  if (!bytes) return {Cred{}, bytes.error()};
  Cred cred;
  if (auto err = Decode(*bytes, cred)) return {Cred{}, Error::Wrap("identity: parse cred", err)};
  if (cred.AgentID.empty() || cred.Token.empty()) {
    return {Cred{}, Error("identity: incomplete credential file")};
  }
  return {std::move(cred), Error()};
}

}  // namespace agent::identity
