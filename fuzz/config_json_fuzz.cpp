// The configuration file read as JSON: the extension picks the decoder.
#include "fuzz/config_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const agent::fuzz::InputFile kFile("agent.json");
  return agent::fuzz::FuzzConfig(kFile, data, size);
}
