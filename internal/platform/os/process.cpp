/*
 * Clears the process's dumpable flag with one prctl call and turns a refusal's errno into an
 * Error.
 */
#include "internal/platform/os/process.h"

#include <sys/prctl.h>

#include <cerrno>

namespace agent::platform {

Error KeepOutOfCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::FromErrno("prctl(PR_SET_DUMPABLE)", errno);
  }
  return {};
}

}  // namespace agent::platform
