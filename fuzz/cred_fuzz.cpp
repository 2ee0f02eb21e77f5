// The credential file through Store::Load. A failure is an error of the
// package that never quotes the file.
#include <string>

#include "fuzz/input_file.h"
#include "internal/agent/identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using agent::fuzz::Fail;
  static const agent::fuzz::InputFile kFile("agent.cred");
  const std::string& path = kFile.Write(agent::fuzz::WithSecrets(data, size));
  auto loaded = agent::identity::Store{path}.Load();
  if (loaded) {
    if (loaded->AgentID.empty() || loaded->Token.empty()) {
      Fail("loaded an incomplete credential", path);
    }
    return 0;
  }
  const std::string message = loaded.error().Message();
  if (!message.starts_with("identity: parse cred: ") &&
      message != "identity: incomplete credential file") {
    Fail("unexpected load error", message);
  }
  if (message.find(agent::fuzz::kSecret) != std::string::npos) {
    Fail("the message quotes the file", message);
  }
  return 0;
}
