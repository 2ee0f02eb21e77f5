/*
 * Splits JOURNAL_STREAM at its first colon, parses both halves strictly, and only then asks fstat
 * for the descriptor's own numbers to compare.
 */
#include "internal/platform/os/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace agent::platform {

namespace {

// A whole decimal number, nothing before or after it.
bool ParseDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error: "12x" gives 12 with ptr at the 'x',
  // so the end check refuses it.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  // A second colon fails here: "8:12:3" leaves "12:3" as the inode text.
  if (!ParseDecimal(text.substr(0, colon), device) ||
      !ParseDecimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

}  // namespace agent::platform
