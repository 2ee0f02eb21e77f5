// The configuration file read as YAML: the extension picks the decoder.
#include "fuzz/config_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const agent::fuzz::InputFile file("agent.yaml");
  return agent::fuzz::FuzzConfig(file, data, size);
}
