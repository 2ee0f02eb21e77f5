#pragma once
// Whole reads and writes: a file read in one operation (open, read to the
// end, close), a buffer written to a descriptor to its last byte.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "internal/platform/base/error.h"

namespace agent::platform {

// The file's bytes, or the OS error unchanged in kind (its Code() is errno,
// so IsNotExist() tells a missing file apart from every other failure).
// A file of more than `limit` bytes is refused ("file too large") before
// more than `limit` bytes are held, whatever the file is: a regular file is
// judged by its size, a device or a pipe by what it has yielded. Running
// out of memory is an error (ENOMEM), never an exception.
std::expected<std::string, Error> ReadFile(const std::string& path, std::size_t limit);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that the next descriptor the process opens (a library's socket, a timer)
// never becomes its standard output and receives its log records. Must run
// before anything else opens a descriptor. A /dev/null that cannot be
// opened leaves the descriptor closed: there is nowhere to say so.
void OpenClosedStandardDescriptors();

// Writes all of `data` to `fd` with as few write(2) calls as the kernel
// allows (one, for a terminal, pipe or file); failures are ignored, as
// nothing can be done about a closed standard output.
void WriteAll(int fd, std::string_view data);

}  // namespace agent::platform
