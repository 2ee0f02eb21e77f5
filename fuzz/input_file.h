#pragma once
// The decoders under test read files, as they do in the agent: each input
// is written to one file in a private temporary directory, which goes away
// when the fuzzer exits.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent::fuzz {

class InputFile {
 public:
  explicit InputFile(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/" + name;
  }
  ~InputFile() { std::filesystem::remove_all(dir_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& Write(std::string_view bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path_;
  }

 private:
  std::string dir_;
  std::string path_;
};

// Every "@T" in the input becomes kSecret, so that the fuzzer can put a
// recognisable secret anywhere, and no message may ever quote it.
inline constexpr std::string_view kSecret = "SECRETMARKER";

inline std::string WithSecrets(const uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '@' && i + 1 < size && data[i + 1] == 'T') {
      out += kSecret;
      ++i;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

// A failed check: the fuzzer reports it as a crash with this input.
[[noreturn]] inline void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "check failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace agent::fuzz
