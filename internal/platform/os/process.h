#pragma once
// What the process allows others to see of itself.

#include "internal/platform/base/error.h"

namespace agent::platform {

// Marks the process non-dumpable: the kernel writes no core file of it,
// and its /proc/PID files (environ, mem, maps, the directory itself) belong
// to root, so that another user of the same uid can neither read its memory
// nor attach to it. Call before a secret is read: a core or a read of
// /proc/PID/mem would otherwise hold every copy of it. The mark stays
// across everything but execve of another program. Returns
// "prctl(PR_SET_DUMPABLE): <cause>" when the kernel refuses.
Error KeepOutOfCoreDumps();

}  // namespace agent::platform
