// The configuration file read as YAML: the extension picks the decoder.
#include "fuzz/config_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const agent::fuzz::InputFile kFile("agent.yaml");
  return agent::fuzz::FuzzConfig(kFile, data, size);
}
