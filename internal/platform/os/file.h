#pragma once
// Whole reads and writes: a file read in one operation (open, read to the
// end, close), a buffer written to a descriptor to its last byte.

#include <chrono>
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

// The longest a write waits, in all, for room on a descriptor that is full
// (a non-blocking pipe whose reader is behind). A reader that takes nothing
// for two seconds has stalled rather than slowed: a terminal or a log
// shipper takes a line in microseconds, a loaded host delays it by
// milliseconds. A step of the run loop writes at most two records past a
// stall (a flush stops at the first line that did not go out, then one log
// record), and both waits fit in the watchdog's margin for a flush's other
// work (run/watchdog.h).
inline constexpr std::chrono::milliseconds kWriteWaitLimit{2000};

// Writes all of `data` (whole lines: one record or more) to `fd` with as
// few write(2) calls as the kernel allows (one, for a terminal, pipe or
// file), and returns whether all of it went out. Where the descriptor is
// full and non-blocking, it waits for room (poll(2)) for at most `limit` in
// all. A failure ends the attempt (a closed pipe, a full disk, the limit
// passed): nothing can be done about a standard output that takes nothing.
// A record that went out only in part leaves the descriptor owing a line
// feed, which goes out first with the next write to that same file, so that
// no record is ever glued to the end of a cut one.
// Thread safety: safe from several threads; what one descriptor owes is
// shared by every writer of it.
bool WriteAll(int fd, std::string_view data, std::chrono::milliseconds limit = kWriteWaitLimit);

}  // namespace agent::platform
