#pragma once

namespace agent::cmd {
// Fixed when the program is built: the release version and the abbreviated
// commit of the source revision ("0000000" outside a git checkout).
extern const char* const kVersion;
extern const char* const kCommit;
}  // namespace agent::cmd
