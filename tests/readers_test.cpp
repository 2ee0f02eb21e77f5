// The two readers of outside files, the configuration and the credential,
// on files they cannot read: each reports the read failure its own way
// (the configuration wraps it, the credential hands it back unchanged), a
// missing file is told apart from every other failure, and a file beyond
// the reader's cap is refused before it is held.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

#include "internal/agent/config/config.h"
#include "internal/agent/identity/identity.h"
#include "internal/platform/os/file.h"
#include "tests/support/support.h"

namespace agent {
namespace {

struct Reader {
  std::string name;
  std::size_t cap;
  std::string capText;
  std::function<platform::Error(const std::string&)> load;
  // The message expected for a read failure of `path` reported as `read`.
  std::function<std::string(const std::string& path, const std::string& read)> message;
};

const Reader kReaders[] = {
    {"config", config::kMaxFileBytes, "more than 1 MiB",
     [](const std::string& path) {
       auto [cfg, err] = config::LoadFile(path);
       EXPECT_TRUE(cfg == config::Default());
       if (err) {
         EXPECT_NE(err.Cause(), nullptr);
       }
       return err;
     },
     [](const std::string& path, const std::string& read) {
       return "agent config: read " + path + ": " + read;
     }},
    {"cred", identity::kMaxFileBytes, "more than 6 MiB",
     [](const std::string& path) {
       auto cred = identity::Store{path}.Load();
       if (cred) return platform::Error();
       EXPECT_EQ(cred.error().Cause(), nullptr);
       return cred.error();
     },
     [](const std::string&, const std::string& read) { return read; }},
};

TEST(Readers, ReadFailures) {
  const testing::TempDir dir;
  const std::string sparse = dir.Write("sparse", "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);
  const std::string link = dir.Path() + "/x.json";
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  const std::string locked = dir.Write("locked", "{}");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  struct Case {
    std::string why;
    std::string path;  // empty: a file one byte beyond the reader's cap
    bool missing;
    bool tooLarge;
  };
  const Case cases[] = {
      {"missing", dir.Path() + "/absent", true, false},
      {"a directory", dir.Path(), false, false},
      {"a device", "/dev/zero", false, true},
      {"a link to a device, named as JSON", link, false, true},
      {"a sparse file of 1 GiB", sparse, false, true},
      {"one byte beyond the cap", "", false, true},
      {"unreadable", locked, false, false},
  };
  for (const auto& reader : kReaders) {
    const std::string over = dir.Write("over-" + reader.name, std::string(reader.cap + 1, ' '));
    for (const auto& c : cases) {
      SCOPED_TRACE(reader.name + ": " + c.why);
      if (c.path == locked && ::geteuid() == 0) continue;  // root reads it all the same
      const std::string path = c.path.empty() ? over : c.path;
      const auto read = platform::ReadFile(path, reader.cap);
      ASSERT_FALSE(read);
      if (c.tooLarge) {
        EXPECT_EQ(read.error().Message(), "read " + path + ": file too large: " + reader.capText);
      }
      const platform::Error err = reader.load(path);
      EXPECT_EQ(err.Message(), reader.message(path, read.error().Message()));
      EXPECT_EQ(err.IsNotExist(), c.missing);
    }
  }
}

}  // namespace
}  // namespace agent
