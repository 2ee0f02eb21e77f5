#pragma once
// Whether a descriptor is the stream systemd connected to its journal for
// this process. systemd puts "DEVICE:INODE" of that stream in JOURNAL_STREAM
// (systemd.exec(5)); a descriptor is the journal only when fstat(2) gives
// both numbers, so a child that inherited the variable but writes elsewhere
// (a pipe, a file, a terminal) is told apart.

namespace agent::platform {

// True when JOURNAL_STREAM is set, holds two decimal numbers separated by
// ':', and they are the device and inode of `fd`; false otherwise (unset,
// malformed, another stream, or `fd` not open).
bool IsJournalStream(int fd);

}  // namespace agent::platform
