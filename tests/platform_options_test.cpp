// The command-line parser: syntax, messages, values and the usage text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/agent/agent.h"
#include "internal/platform/base/options.h"

namespace agent::platform {
namespace {

// Spelled out here, and again inside kAgentUsage, so that a changed default makes these tests
// fail; the two texts must be changed together.
constexpr char kCredDefault[] = "/var/lib/halvorne/agent.cred";

// The agent's own three options, registered by the entry point's own code.
struct AgentOptions {
  // Must stay the first member: the references below bind to its fields, and members are
  // initialized in the order declared. What the parser stores in it is read through those
  // references.
  cmd::CommandLine line;
  std::string& config = line.configPath;
  std::string& cred = line.credPath;
  bool& once = line.once;
  OptionSet set{"./agent"};

  AgentOptions() { cmd::RegisterOptions(set, line); }
};

// Compared byte for byte, including the four spaces and the tab before each description. An option
// whose default is the empty string, such as -config, shows no default, and neither does -once.
constexpr char kAgentUsage[] =
    "Usage of ./agent:\n"
    "  -config string\n"
    "    \tpath to agent config JSON (optional)\n"
    "  -cred string\n"
    "    \tpath to agent credential file (default \"/var/lib/halvorne/agent.cred\")\n"
    "  -once\n"
    "    \temit one inventory snapshot and exit (for smoke tests)\n";

TEST(Options, AcceptedCommandLines) {
  // Each row gives the state of all three options, so an option the arguments leave alone is
  // checked to keep its default. The rows for false values put a plain -once first: false is also
  // the default, and without the earlier true an ignored "-once=0" would go unnoticed. Parsing
  // stops at the first word that is not an option, which is why the undefined -nope after "run" is
  // no error.
  const struct {
    std::vector<std::string> args;
    std::string config;
    std::string cred;
    bool once;
  } cases[] = {
      {{}, "", kCredDefault, false},
      {{"-config", "a.yaml"}, "a.yaml", kCredDefault, false},
      {{"--config", "a.yaml"}, "a.yaml", kCredDefault, false},
      {{"-config=a.yaml"}, "a.yaml", kCredDefault, false},
      {{"--cred=/x=y"}, "", "/x=y", false},  // only the first "=" splits
      {{"-cred="}, "", "", false},
      {{"-config", "-once"}, "-once", kCredDefault, false},  // a value may look like an option
      {{"-config", ""}, "", kCredDefault, false},
      {{"-once"}, "", kCredDefault, true},
      {{"--once"}, "", kCredDefault, true},
      {{"-once=1"}, "", kCredDefault, true},
      {{"-once=t"}, "", kCredDefault, true},
      {{"-once=T"}, "", kCredDefault, true},
      {{"-once=TRUE"}, "", kCredDefault, true},
      {{"-once=true"}, "", kCredDefault, true},
      {{"-once=True"}, "", kCredDefault, true},
      {{"-once", "-once=0"}, "", kCredDefault, false},
      {{"-once", "-once=f"}, "", kCredDefault, false},
      {{"-once", "-once=F"}, "", kCredDefault, false},
      {{"-once", "-once=FALSE"}, "", kCredDefault, false},
      {{"-once", "-once=false"}, "", kCredDefault, false},
      {{"-once", "-once=False"}, "", kCredDefault, false},
      {{"-once", "false"}, "", kCredDefault, true},  // no separate value: "false" ends parsing
      {{"-config", "a", "-config=b", "--config", "c"}, "c", kCredDefault, false},
      {{"run", "-once"}, "", kCredDefault, false},
      {{"-once", "run", "-nope"}, "", kCredDefault, true},
      {{"-", "-once"}, "", kCredDefault, false},
      {{"", "-once"}, "", kCredDefault, false},
      {{"--", "-once"}, "", kCredDefault, false},
      {{"-once", "--", "-nope"}, "", kCredDefault, true},
      {{"-config", "--"}, "--", kCredDefault, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Parsing writes into the object, so each case needs a new one; otherwise a true left by one
    // row would carry over into the next.
    AgentOptions o;
    const auto r = o.set.Parse(c.args);
    EXPECT_EQ(r.outcome, OptionSet::Outcome::Ok);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.cred, c.cred);
    EXPECT_EQ(o.once, c.once);
  }
}

TEST(Options, Errors) {
  // Messages name the option with a single dash however many were typed, so "--nope=1" is reported
  // as -nope. A rejected value appears quoted and escaped. "-once=" has a value, the empty one,
  // and fails, while a bare -once means true.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Once"}, "flag provided but not defined: -Once"},
      {{"-once", "-x", "-config"}, "flag provided but not defined: -x"},  // the first fault wins
      {{"-config"}, "flag needs an argument: -config"},
      {{"-once", "--cred"}, "flag needs an argument: -cred"},
      {{"-once=yes"}, R"(invalid boolean value "yes" for -once: parse error)"},
      {{"-once="}, R"(invalid boolean value "" for -once: parse error)"},
      {{"--once=tRUE"}, R"(invalid boolean value "tRUE" for -once: parse error)"},
      {{"-once=\"\n\x01"}, R"(invalid boolean value "\"\n\x01" for -once: parse error)"},
      {{"---once"}, "bad flag syntax: ---once"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AgentOptions o;
    const auto r = o.set.Parse(c.args);
    EXPECT_EQ(r.outcome, OptionSet::Outcome::Error);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Options, Help) {
  // Help needs no registration and is absent from the usage text. A value attached to it is
  // ignored, and it ends parsing at once: in the row with -nope after -h the outcome is Help, not
  // an error.
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"-help"},
      {"--h"},
      {"--help"},
      {"-h=1"},
      {"--help=nonsense"},
      {"-once", "-h", "-nope"},
      {"-config", "x", "-help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    AgentOptions o;
    EXPECT_EQ(o.set.Parse(args).outcome, OptionSet::Outcome::Help);
  }
  AgentOptions o;  // after the end of the options "-h" is an ordinary word
  EXPECT_EQ(o.set.Parse(std::vector<std::string>{"--", "-h"}).outcome, OptionSet::Outcome::Ok);
}

TEST(Options, UsageOfTheAgent) { EXPECT_EQ(AgentOptions().set.Usage(), kAgentUsage); }

TEST(Options, UsageSortsByNameAndQuotesDefaults) {
  // The variables hold the defaults at registration. An empty string gets no default note, and a
  // boolean gets none even when it is true, as verbose shows. Registration runs from zebra to
  // apple, so the expected order can come only from sorting.
  std::string zebra = "tab\there", apple;
  bool verbose = true;
  OptionSet set("prog");
  set.String("zebra", &zebra, "z");
  set.Bool("verbose", &verbose, "v");
  set.String("apple", &apple, "a");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -apple string\n    \ta\n"
            "  -verbose\n    \tv\n"
            "  -zebra string\n    \tz (default \"tab\\there\")\n");
}

TEST(Options, UsageShowsTheDefaultNotTheParsedValue) {
  AgentOptions o;
  // Asserted, not just expected: the usage comparison proves something only once the parse has
  // replaced the credential path.
  ASSERT_EQ(o.set.Parse(std::vector<std::string>{"-cred", "/elsewhere"}).outcome,
            OptionSet::Outcome::Ok);
  EXPECT_EQ(o.set.Usage(), kAgentUsage);
}

// What a child process that ran ParseCommandLine left behind.
struct Exit {
  // The child's exit status, or -1 when the pipe could not be made or the child did not exit
  // normally.
  int status;
  std::string stderrText;
};

// ParseCommandLine writes to standard error, so it runs in a child whose
// standard error is a pipe. The child exits with the status it returns;
// one that goes on exits 42 when -once was parsed and 43 otherwise.
Exit RunParseCommandLine(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    AgentOptions o;
    std::string program = "./agent";
    std::vector<char*> argv{program.data()};
    // argv wants writable char pointers, which point straight into the strings of args; args is a
    // by-value parameter and outlives the call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null pointer, as for main: for {"-once"} argv holds
    // "./agent", "-once" and null, and the count is 2. An empty result means the program should go
    // on.
    const auto status =
        cmd::ParseCommandLine(o.set, static_cast<int>(argv.size() - 1), argv.data());
    // _exit skips the exit handlers and stream buffers copied from the test process, which a
    // normal exit would run and flush a second time.
    if (status) ::_exit(*status);
    ::_exit(o.once ? 42 : 43);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reaches its end only when no write end is open, hence the parent's close just before. Reading
  // to the end before waiting also keeps a child with much output from blocking on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(ParseCommandLine, ExitStatusesAndStandardError) {
  // Help exits with 0 and a bad command line with 2, the message standing before the usage text.
  // The statuses 42 and 43 come from the helper and show that parsing let the program go on, with
  // nothing written to standard error.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } cases[] = {
      {{"-help"}, 0, kAgentUsage},
      {{"-nope"}, 2, std::string("flag provided but not defined: -nope\n") + kAgentUsage},
      {{"-once=maybe"},
       2,
       std::string("invalid boolean value \"maybe\" for -once: parse error\n") + kAgentUsage},
      {{"-cred"}, 2, std::string("flag needs an argument: -cred\n") + kAgentUsage},
      {{"-once"}, 42, ""},
      {{}, 43, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Exit e = RunParseCommandLine(c.args);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.stderrText, c.stderrText);
  }
}

}  // namespace
}  // namespace agent::platform
