/*
 * Checks how configuration text becomes a Config, from the bare decoders up to loading a file.
 * Each decoder writes into a record already filled with the defaults, so a case states only what
 * its document changes, and the expected record is built the same way. JSON and YAML get separate
 * tables because their rules differ on key case, repeated keys and number forms. Other tests pin
 * exact messages, the choice of format by path, and bounds on nesting and alias expansion. The
 * file tests at the end put decoding and validation together.
 */
#include "internal/agent/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/agent/config/decode.h"
#include "tests/support/support.h"

namespace agent::config {
namespace {

using Edit = std::function<void(Config&)>;

// A decoded record: the defaults with `edit` applied.
Config DefaultsWith(const Edit& edit) {
  Config cfg = Default();
  if (edit) edit(cfg);
  return cfg;
}

// One accepted document. A null `want` is a claim of its own: the document must be read without
// error and leave the record equal to the defaults.
struct Decoded {
  std::string doc;
  Edit want;  // what the document changes in the defaults
};

struct Refused {
  std::string doc;
  std::string why;
};

using Decoder = platform::Error (*)(std::string_view, Config&);

// Every case decodes into a fresh record, so nothing carries over between documents. Comparing
// whole records, not just the edited fields, also catches a decoder that changes a setting the
// document never named.
void ExpectDecodes(Decoder decode, const std::vector<Decoded>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Config cfg = Default();
    const platform::Error err = decode(c.doc, cfg);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(cfg == DefaultsWith(c.want));
  }
}

// Requires an error that wraps another: the full message must be `prefix` followed directly by the
// cause's own message, whose wording is left open. An ASSERT that fails returns from this helper,
// so the cases after it in the table are not run.
void ExpectRefused(Decoder decode, std::string_view prefix, const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + ": " + c.doc.substr(0, 80));
    Config cfg = Default();
    const platform::Error err = decode(c.doc, cfg);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ(err.Message(), std::string(prefix) + err.Cause()->Message());
  }
}

// The decoding tests build their expected records from Default() too, so a changed default would
// pass them unnoticed. The literal values here are what catch it.
TEST(Default, HoldsTheDocumentedDefaults) {
  const Config cfg = Default();
  EXPECT_EQ(cfg.API.BaseURL, "");
  EXPECT_EQ(cfg.API.EventsPath, "/v1/agent/events");
  EXPECT_EQ(cfg.API.TimeoutSec, 10);
  EXPECT_EQ(cfg.Profile, "thin");
  EXPECT_TRUE(cfg.Host.Labels.empty());
  EXPECT_EQ(cfg.Pipeline.RingMaxEvents, 4096);
  EXPECT_EQ(cfg.Pipeline.BatchMaxEvents, 50);
  EXPECT_EQ(cfg.Pipeline.BatchFlushSec, 5);
  EXPECT_EQ(cfg.Commands.DenyProcessNames,
            (std::vector<std::string>{"systemd", "sshd", "halvorne"}));
  EXPECT_EQ(cfg.Commands.Executors, std::vector<std::string>{"host.kill_process"});
  EXPECT_EQ(cfg.Limits.MemorySoftLimit, "40MiB");
  EXPECT_TRUE(cfg.Update.RepoBase.starts_with("https://"));
}

TEST(Validate, ChecksInOrder) {
  struct Case {
    std::string baseURL;
    std::string profile;
    std::string message;  // empty: accepted
  };
  // Checks run in the order empty URL, bytes of the URL, profile, and the first failure is the one
  // reported. Offsets count bytes from 0: the short base URL fills bytes 0 to 8, so a newline
  // after it is at byte 9, and a two-byte sequence is reported at its first byte. The explicit
  // length 12 (9 + 1 + 2) keeps the text after the NUL, where a plain C string would end. Profiles
  // match by exact case, and an empty one is accepted.
  const Case cases[] = {
      {"", "thin", "agent config: api.base_url is required"},
      {"", "bogus", "agent config: api.base_url is required"},  // first failure only
      {"   ", "thin", ""},                                      // only emptiness is tested
      {"https://b", "", ""},
      {"https://b", "full", ""},
      {"https://b", "standard", ""},
      {"https://b", "thin", ""},
      {"https://b", "Thin", "agent config: unknown profile \"Thin\""},
      {"https://b", "FULL", "agent config: unknown profile \"FULL\""},
      {"https://b", "a\"b\\\n\x01\xff", R"(agent config: unknown profile "a\"b\\\n\x01\xff")"},
      // The base URL reaches the service manager's status line and libcurl's
      // C strings: it must be one line of UTF-8, checked before the profile.
      {"https://b\nWATCHDOG_USEC=1", "bogus",
       "agent config: api.base_url holds a control character at byte 9"},
      {std::string("https://b\0/x", 12), "thin",
       "agent config: api.base_url holds a control character at byte 9"},
      {"https://b/\x1b[2J", "thin",
       "agent config: api.base_url holds a control character at byte 10"},
      {"\x7fhttps://b", "thin", "agent config: api.base_url holds a control character at byte 0"},
      {"https://b/\xc2\x9b", "thin",  // U+009B, a terminal's CSI
       "agent config: api.base_url holds a control character at byte 10"},
      {"https://b\xfc.example", "thin", "agent config: api.base_url is not valid UTF-8 at byte 9"},
      {"https://b/\xc3", "thin", "agent config: api.base_url is not valid UTF-8 at byte 10"},
      {"https://b\xc3\xbc.example/\xe2\x82\xac", "thin", ""},  // ü and € are text
      {"https://b/a\tb", "thin", "agent config: api.base_url holds a control character at byte 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Config cfg = Default();
    cfg.API.BaseURL = c.baseURL;
    cfg.Profile = c.profile;
    EXPECT_EQ(cfg.Validate().Message(), c.message);
  }
}

// In JSON, keys match whatever their case and a later duplicate wins. Repeated sections merge:
// `base_url` from a first `api` survives a second that sets only `timeout_sec`. Null leaves a
// scalar or section as it was but empties a list or the labels. Unknown keys are skipped, even
// around a number such as 1e400 that no double can hold. A byte that isn't UTF-8 becomes U+FFFD.
TEST(DecodeJSON, FollowsTheDecodingRules) {
  ExpectDecodes(
      decodeJSON,
      {
          {"{}", nullptr},
          {"null", nullptr},
          {R"({"api":{"base_url":"https://b"}})", [](Config& c) { c.API.BaseURL = "https://b"; }},
          {R"({"nope":[1,{"x":1e400}],"api":{"zzz":true},"limits":{"memory_soft_limit":"8MiB"}})",
           [](Config& c) { c.Limits.MemorySoftLimit = "8MiB"; }},
          {R"({"API":{"Base_URL":"u"},"PROFILE":"full"})",
           [](Config& c) { c.API.BaseURL = "u", c.Profile = "full"; }},
          {R"({"api":{"base_url":"exact","BASE_URL":"folded"}})",
           [](Config& c) { c.API.BaseURL = "folded"; }},
          {R"({"api":{"timeout_sec":1,"timeout_sec":2}})", [](Config& c) { c.API.TimeoutSec = 2; }},
          {R"({"api":{"base_url":"a"},"api":{"timeout_sec":3}})",
           [](Config& c) { c.API.BaseURL = "a", c.API.TimeoutSec = 3; }},
          {R"({"api":{"events_path":null,"timeout_sec":null},"commands":{"enabled":null},
          "profile":null,"tls":null})",
           nullptr},
          {R"({"commands":{"deny_process_names":null},"host":{"labels":{"a":"1"}},"host":{"labels":null}})",
           [](Config& c) { c.Commands.DenyProcessNames.clear(); }},
          {R"({"commands":{"executors":["b","a",null],"deny_process_names":[]}})",
           [](Config& c) {
             // A null element isn't dropped: it becomes an empty text and keeps its place, so
             // three elements give three executors.
             c.Commands.Executors = {"b", "a", ""};
             c.Commands.DenyProcessNames.clear();
           }},
          {R"({"host":{"labels":{"b":"2","a":"1","n":null,"a":"3"}}})",
           [](Config& c) {
             c.Host.Labels = {{"a", "3"}, {"b", "2"}, {"n", ""}};
           }},
          {R"({"host":{"labels":{"a":"1"},"labels":{"b":"2"}}})",
           [](Config& c) {
             // A repeated labels object replaces the earlier one whole, unlike a repeated section,
             // so `a` is gone.
             c.Host.Labels = {{"b", "2"}};
           }},
          {R"({"pipeline":{"ring_max_events":-1,"batch_max_events":0,
          "batch_flush_sec":9223372036854775807,"dedup_window_sec":-9223372036854775808}})",
           [](Config& c) {
             c.Pipeline = {.RingMaxEvents = -1,
                           .BatchMaxEvents = 0,
                           .BatchFlushSec = INT64_MAX,
                           .DedupWindowSec = INT64_MIN};
           }},
          {R"({"commands":{"enabled":true},"tls":{"insecure_skip_verify":true},"update":{"enabled":false}})",
           [](Config& c) { c.Commands.Enabled = c.TLS.InsecureSkipVerify = true; }},
          {"{\"host\":{\"instance_id\":\"a\xff\"}}",
           [](Config& c) { c.Host.InstanceID = "a\xEF\xBF\xBD"; }},
      });
}

TEST(DecodeJSON, RefusesWhatTheRulesRefuse) {
  // Nested 200 deep under an unknown key and properly closed, so that depth is the only ground for
  // refusal: values that are skipped count towards the limit too.
  std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Integers must be written plainly here: 1e3 is refused although its value is whole, while the
  // YAML decoder takes it. Kinds are not converted, so a quoted 5 is no integer and 42 is no text.
  ExpectRefused(
      decodeJSON, "agent config: parse: ",
      {
          {"", "empty file"},
          {"  \n", "only white space"},
          {"{} {}", "two values"},
          {R"({"api":{}} x)", "trailing text"},
          {std::string(R"({"api":{"base_url":"b"}})") + '\0' + "garbage", "text after a NUL byte"},
          {"\xEF\xBB\xBF{}", "byte-order mark"},
          {"[]", "top level not an object"},
          {"\"x\"", "top level not an object"},
          {R"({"api":{"timeout_sec":1.5}})", "fraction for an integer"},
          {R"({"api":{"timeout_sec":1e3}})", "exponent for an integer"},
          {R"({"api":{"timeout_sec":9223372036854775808}})", "beyond int64"},
          {R"({"api":{"timeout_sec":"5"}})", "quoted number for an integer"},
          {R"({"api":{"timeout_sec":true}})", "boolean for an integer"},
          {R"({"host":{"instance_id":42}})", "number for a text"},
          {R"({"api":{"base_url":true}})", "boolean for a text"},
          {R"({"commands":{"enabled":"true"}})", "text for a boolean"},
          {R"({"commands":{"enabled":1}})", "number for a boolean"},
          {R"({"api":[]})", "list for a section"},
          {R"({"api":"x"})", "text for a section"},
          {R"({"profile":{}})", "section for a text"},
          {R"({"commands":{"executors":{}}})", "section for a list"},
          {R"({"commands":{"executors":"a"}})", "text for a list"},
          {R"({"commands":{"executors":[1]}})", "number in a list"},
          {R"({"host":{"labels":[]}})", "list for the labels"},
          {R"({"host":{"labels":{"a":1}}})", "number for a label"},
          {R"({"api":{"base_url":"ok"},"api":{"timeout_sec":"x"}})", "error in a repeated section"},
          {deep, "nesting too deep in an unknown key"},
          {std::string(100000, '['), "hostile nesting"},
      });
}

// What an operator reads for a value of the wrong kind: what was found,
// what was wanted, and the key, in both formats' own words.
TEST(Decode, MismatchMessages) {
  struct Case {
    Decoder decode;
    std::string doc;
    std::string message;
  };
  const std::string json = "agent config: parse: cannot decode ";
  const std::string yaml = "agent config: parse yaml: line 2, column ";
  const Case cases[] = {
      {decodeJSON, "[]", json + "an array into an object"},
      {decodeJSON, R"({"api":{"timeout_sec":"5"}})",
       json + R"(a string into an integer for key "api.timeout_sec")"},
      {decodeJSON, R"({"commands":{"enabled":1}})",
       json + R"(an integer into a boolean for key "commands.enabled")"},
      {decodeJSON, R"({"commands":{"executors":[1]}})",
       json + R"(an integer into a string in an array for key "commands.executors")"},
      {decodeJSON, R"({"host":{"labels":{"a":1}}})",
       json + R"(an integer into a string for key "host.labels.a")"},
      {decodeYAML, "api:\n  timeout_sec: '5'\n",
       yaml + R"(16: cannot decode the text "5" into an integer for key "api.timeout_sec")"},
      {decodeYAML, "commands:\n  enabled: tRue\n",
       yaml + R"(12: cannot decode the scalar "tRue" into a boolean for key "commands.enabled")"},
      {decodeYAML, "commands:\n  executors: [[a]]\n",
       yaml +
           R"(15: cannot decode a sequence into text in a sequence for key "commands.executors")"},
      {decodeYAML, "host:\n  labels: {[a]: b}\n",
       yaml + R"(12: cannot decode a sequence into a text key for key "host.labels")"},
      {decodeYAML, "host:\n  labels: {a: [b]}\n",
       yaml + R"(15: cannot decode a sequence into text for key "host.labels.a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Config cfg = Default();
    EXPECT_EQ(c.decode(c.doc, cfg).Message(), c.message);
  }
}

// YAML keys match by exact case, so `API` is an unknown key and is ignored. Null, written out or
// left blank, keeps a scalar or section but empties a list. Only the first document of a stream
// counts: a second one is not applied, nor is its syntax error reported. A leading byte-order mark
// is skipped, where the JSON decoder refuses it.
TEST(DecodeYAML, FollowsTheDecodingRules) {
  ExpectDecodes(
      decodeYAML,
      {
          {"", nullptr},
          {"# nothing but a comment\n", nullptr},
          {"---\n", nullptr},
          {"~\n", nullptr},
          {"api:\n  base_url: https://b\n", [](Config& c) { c.API.BaseURL = "https://b"; }},
          {"API:\n  Base_URL: u\napi:\n  Base_URL: u\nnope: [1, {x: y}]\n", nullptr},
          {"api:\n  events_path: ~\n  commands_path: null\n  timeout_sec: Null\n"
           "  command_wait_sec: NULL\n  base_url:\nprofile:\ntls: ~\n",
           nullptr},
          {"commands:\n  deny_process_names: ~\n  executors:\n",
           [](Config& c) {
             c.Commands.DenyProcessNames.clear();
             c.Commands.Executors.clear();
           }},
          {"commands:\n  executors:\n    - b\n    - a\n    -\n  deny_process_names: []\n",
           [](Config& c) {
             c.Commands.Executors = {"b", "a", ""};
             c.Commands.DenyProcessNames.clear();
           }},
          {"commands:\n  deny_process_names: [only]\n",
           [](Config& c) { c.Commands.DenyProcessNames = {"only"}; }},
          {"host:\n  labels: {b: 2, a: x, n: ~, t: true}\n",
           [](Config& c) {
             // A label takes the scalar's text as written, so the number 2 and the word true
             // become texts; a null label stays with an empty value.
             c.Host.Labels = {{"a", "x"}, {"b", "2"}, {"n", ""}, {"t", "true"}};
           }},
          {"host:\n  labels: ~\n", nullptr},
          {"host:\n  instance_id: 42\nwebhook:\n  secret: true\n  url: 1.50\n  enroll_token_file: "
           "'null'\n",
           [](Config& c) {
             // Unquoted scalars of other kinds are accepted for text settings and keep their
             // spelling: 1.50 is not shortened to 1.5. Quotes turn `null` into an ordinary word
             // instead of an absent value.
             c.Host.InstanceID = "42";
             c.Webhook.Secret = "true";
             c.Webhook.URL = "1.50";
             c.Webhook.EnrollTokenFile = "null";
           }},
          {"api:\n  timeout_sec: 1.9\n  command_wait_sec: -1.9\npipeline:\n  ring_max_events: 1e3\n"
           "  batch_max_events: 0x1F\n  batch_flush_sec: 0\n  dedup_window_sec: -5\n",
           [](Config& c) {
             // Fractions are cut towards zero, so 1.9 gives 1 and -1.9 gives -1, where rounding
             // down would give -2.
             c.API.TimeoutSec = 1;
             c.API.CommandWaitSec = -1;
             c.Pipeline = {.RingMaxEvents = 1000,
                           .BatchMaxEvents = 31,
                           .BatchFlushSec = 0,
                           .DedupWindowSec = -5};
           }},
          {"pipeline:\n  ring_max_events: 9223372036854775807\n  batch_max_events: "
           "-9223372036854775808\n",
           [](Config& c) {
             // Both ends of int64 must survive exactly. A detour through double would round
             // 9223372036854775807 up to 2^63, which no longer fits.
             c.Pipeline.RingMaxEvents = INT64_MAX;
             c.Pipeline.BatchMaxEvents = INT64_MIN;
           }},
          {"api:\n  base_url: first\n---\napi:\n  base_url: second\n",
           [](Config& c) { c.API.BaseURL = "first"; }},
          {"api:\n  base_url: first\n--- [ unclosed\n", [](Config& c) { c.API.BaseURL = "first"; }},
          {"x: &names [a, b]\ncommands:\n  executors: *names\n",
           [](Config& c) {
             // The anchor sits under an unknown key: ignoring that key must not lose the anchor,
             // since a known key may refer to it.
             c.Commands.Executors = {"a", "b"};
           }},
          {"\xEF\xBB\xBF"
           "profile: full\n",
           [](Config& c) { c.Profile = "full"; }},
      });
}

TEST(DecodeYAML, BooleanWords) {
  const char* yes[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  const char* no[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* word : yes) {
    SCOPED_TRACE(word);
    Config cfg = Default();
    EXPECT_FALSE(decodeYAML(std::string("commands:\n  enabled: ") + word + "\n", cfg));
    EXPECT_TRUE(cfg.Commands.Enabled);
  }
  for (const char* word : no) {
    SCOPED_TRACE(word);
    Config cfg = Default();
    // Starts from true so that a word accepted but not applied would fail the check below.
    cfg.Commands.Enabled = true;
    EXPECT_FALSE(decodeYAML(std::string("commands:\n  enabled: ") + word + "\n", cfg));
    EXPECT_FALSE(cfg.Commands.Enabled);
  }
}

// A document whose aliases expand to billions of nodes, kept in a key
// nobody reads and, once, in a list that must not be expanded either.
std::string AliasBomb(const std::string& tail) {
  // Level `a` holds 10 scalars and each later level holds 10 aliases of the one before, so `b`
  // stands for 100 and `j`, the tenth, for 10^10, all from under 500 bytes of text. `tail` decides
  // whether a setting that is read points into it.
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    const char prev = static_cast<char>(level - 1);
    doc += std::string(1, level) + ": &" + level + " [";
    // The std::string around the literal matters: adding a char to a bare literal would move the
    // pointer rather than append the anchor's name.
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  return doc + tail;
}

TEST(DecodeYAML, RefusesWhatTheRulesRefuse) {
  std::string dashes;
  for (int i = 0; i < 100000; ++i) dashes += "- ";
  // Repeated keys are refused here even when both values are equal, unlike in JSON. Quotes, a text
  // tag or block style mark a scalar as text, so it isn't taken as an integer or boolean even if
  // its characters would read as one.
  ExpectRefused(decodeYAML, "agent config: parse yaml: ",
                {
                    {"api: {}\napi: {}\n", "key twice at the top"},
                    {"api:\n  timeout_sec: 1\n  timeout_sec: 1\n", "key twice in a section"},
                    {"host:\n  labels: {a: 1, a: 2}\n", "label twice"},
                    {"api:\n  timeout_sec: \"5\"\n", "double-quoted number for an integer"},
                    {"api:\n  timeout_sec: '5'\n", "single-quoted number for an integer"},
                    {"api:\n  timeout_sec: !!str 5\n", "text-tagged number for an integer"},
                    {"api:\n  timeout_sec: |\n    5\n", "block text for an integer"},
                    {"api:\n  timeout_sec: abc\n", "text for an integer"},
                    {"api:\n  timeout_sec: true\n", "boolean for an integer"},
                    {"api:\n  timeout_sec: 9223372036854775808\n", "beyond int64"},
                    {"api:\n  timeout_sec: 1e30\n", "fraction beyond int64"},
                    {"api:\n  timeout_sec: .inf\n", "infinity"},
                    {"commands:\n  enabled: tRue\n", "not a boolean word"},
                    {"commands:\n  enabled: 1\n", "number for a boolean"},
                    {"commands:\n  enabled: \"true\"\n", "quoted boolean"},
                    {"api: [a]\n", "list for a section"},
                    {"api: text\n", "text for a section"},
                    {"profile: {a: b}\n", "section for a text"},
                    {"commands:\n  executors: a\n", "text for a list"},
                    {"commands:\n  executors: {a: b}\n", "section for a list"},
                    {"commands:\n  executors: [[a]]\n", "list in a list"},
                    {"host:\n  labels: [a]\n", "list for the labels"},
                    {"host:\n  labels: {a: [b]}\n", "list for a label"},
                    {"abc\n", "text at the top"},
                    {"[1]\n", "list at the top"},
                    {"api: [\n", "syntax error"},
                    {std::string(100000, '['), "hostile flow nesting"},
                    {dashes + "x\n", "hostile block nesting"},
                    {AliasBomb("commands:\n  executors: *j\n"), "alias bomb where a list is read"},
                });
}

// One anchored scalar of 64 KiB and `aliases` aliases of it at `where`.
std::string ManyAliases(int aliases, const std::string& where) {
  // The shared scalar is 65,536 bytes and an alias line about a dozen, so the file stays small
  // while what is read grows by 64 KiB per alias.
  std::string doc = "big: &big " + std::string(64 << 10, 'x') + "\n" + where;
  for (int i = 0; i < aliases; ++i) {
    // Labels need entries with distinct keys, because a repeated label is an error of its own; a
    // list takes plain items. Four spaces nest either kind under its two-space key.
    doc += where.ends_with("labels:\n") ? "    k" + std::to_string(i) + ": *big\n" : "    - *big\n";
  }
  return doc;
}

// Aliases read more than the file holds; what the decoder reads, aliases
// expanded, is bounded by twice the file's size plus 1 MiB, so time and
// memory follow the file, not its expansion.
TEST(DecodeYAML, AliasExpansionIsBounded) {
  const std::string executors = "commands:\n  executors:\n";
  const std::string labels = "host:\n  labels:\n";
  for (const std::string& where : {executors, labels}) {
    SCOPED_TRACE(where);
    Config within = Default();
    // 16 aliases read 16 * 64 KiB = 1 MiB. The file is a little over 64 KiB, which allows about
    // 128 KiB + 1 MiB, so this fits even with the scalar itself counted once. The 100 aliases
    // below would read 6.25 MiB.
    ASSERT_FALSE(decodeYAML(ManyAliases(16, where), within));
    Config beyond = Default();
    const platform::Error err = decodeYAML(ManyAliases(100, where), beyond);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "agent config: parse yaml: line 1, column 6: aliases expand the document beyond "
              "twice its size plus 1 MiB");
  }
  Config sections = Default();
  std::string doc = "x: &s {base_url: " + std::string(64 << 10, 'u') + "}\napi: *s\n";
  ASSERT_FALSE(decodeYAML(doc, sections));
  EXPECT_EQ(sections.API.BaseURL.size(), std::size_t{64 << 10});
}

TEST(DecodeYAML, AliasBombInAnIgnoredKeyIsHarmless) {
  Config cfg = Default();
  // The nest sits under unknown keys, so its 10^10 scalars must not count against the expansion
  // limit, and `profile` after it must still be decoded.
  EXPECT_FALSE(decodeYAML(AliasBomb("profile: full\n"), cfg));
  EXPECT_EQ(cfg.Profile, "full");
}

// Sizes no real file has: many keys, many labels, huge scalars. Each
// decoder gives its result (or its error) in bounded time and memory.
TEST(Decode, LongKeyListsAndHugeScalars) {
  constexpr int kKeys = 100000;
  const std::string huge(4 << 20, 'u');
  std::string json = R"({"api":{"base_url":")" + huge + R"("},"host":{"labels":{)";
  std::string yaml = "api:\n  base_url: " + huge + "\nhost:\n  labels:\n";
  std::string unknownJSON = "{";
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    json += std::string(i ? "," : "") + "\"" + key + "\":\"v\"";
    yaml += "    " + key + ": v\n";
    // Each entry ends in a comma, so the object needs one more member to be valid; the empty `api`
    // section added after the loop supplies it and changes nothing.
    unknownJSON += "\"" + key + "\":[1],";
  }
  json += "}}}";
  unknownJSON += R"("api":{}})";

  Config fromJSON = Default();
  ASSERT_FALSE(decodeJSON(json, fromJSON));
  EXPECT_EQ(fromJSON.API.BaseURL.size(), huge.size());
  EXPECT_EQ(fromJSON.Host.Labels.size(), std::size_t{kKeys});

  Config fromYAML = Default();
  ASSERT_FALSE(decodeYAML(yaml, fromYAML));
  // The sizes were checked on the JSON result, so equality carries them over to YAML and shows
  // that both decoders agree on the same content.
  EXPECT_EQ(fromYAML, fromJSON);

  Config ignored = Default();
  EXPECT_FALSE(decodeJSON(unknownJSON, ignored));
  EXPECT_EQ(ignored, Default());
}

// The document is valid in both formats, since JSON's braces are YAML's flow style, so neither
// decoder fails; whether `base_url` was set shows which one ran.
TEST(DecodeAuto, ChoosesTheFormatByExtension) {
  // JSON matches API to api ignoring case; YAML does not.
  const std::string doc = R"({"API": {"base_url": "json"}})";
  struct Case {
    const char* path;
    bool json;
  };
  // Only the ending of the whole path counts, in upper or lower case: a directory named `x.json`
  // doesn't, nor does an extension followed by a slash. A file named just `.json` is JSON as well,
  // although std::filesystem::path::extension() gives nothing for that name.
  const Case cases[] = {
      {"agent.json", true},
      {"agent.JSON", true},
      {"/etc/a.Json", true},
      {".json", true},
      {"dir/.jSoN", true},
      {"agent.yaml", false},
      {"agent.yml", false},
      {"agent.conf", false},
      {"agent.json.bak", false},
      {"agent", false},
      {"/etc/agent.d/config", false},
      {"/etc/x.json/config", false},
      {"agent.json/", false},
      {"agent.jsonx", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg = Default();
    EXPECT_FALSE(decodeAuto(c.path, doc, cfg));
    EXPECT_EQ(cfg.API.BaseURL, c.json ? "json" : "");
  }
}

class LoadFileTest : public ::testing::Test {
 protected:
  std::pair<Config, platform::Error> Load(const std::string& name, const std::string& content) {
    return LoadFile(dir_.Write(name, content));
  }
  agent::testing::TempDir dir_;
};

// A file of exactly the cap is read and decoded (files beyond it are
// refused: tests/readers_test.cpp).
TEST_F(LoadFileTest, FileAtTheCapLoads) {
  // The first line is 19 bytes with its newline, so padding with kMaxFileBytes - 19 newlines makes
  // the file exactly kMaxFileBytes long. Blank lines add nothing to the YAML, which leaves size as
  // the only thing tested.
  const std::string fits =
      dir_.Write("fits.yaml", "api: {base_url: b}\n" + std::string(kMaxFileBytes - 19, '\n'));
  auto [cfg, err] = LoadFile(fits);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.API.BaseURL, "b");
}

TEST_F(LoadFileTest, Outcomes) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // empty: loads; ending in ": ": a prefix
    Edit want;
  };
  const std::string required = "agent config: api.base_url is required";
  const Edit baseOnly = [](Config& c) { c.API.BaseURL = "https://b"; };
  // An empty YAML file decodes to the defaults and fails only for its missing base URL, while an
  // empty JSON file already fails to parse. With no URL and profile `nope`, the URL is what gets
  // reported. A raw 0xff byte passes the YAML decoder unchanged and is caught by validation; the
  // escape for U+0085 is stored as the two bytes c2 85 and refused as a control character.
  const Case cases[] = {
      {"agent.yaml", "api:\n  base_url: https://b\n", "", baseOnly},
      {"agent.yaml", "", required, nullptr},
      {"agent.json", "{}", required, nullptr},
      {"agent.json", "", "agent config: parse: ", nullptr},
      {"agent.yaml", "api:\n  base_url: a\napi:\n  base_url: b\n",
       "agent config: parse yaml: ", nullptr},
      {"agent.json", R"({"api":{"base_url":"a"},"api":{"base_url":"https://b"}})", "", baseOnly},
      {"agent.yaml", "api:\n  base_url: https://b\nprofile: ''\n", "", baseOnly},
      {"agent.json", R"({"api":{"base_url":"https://b"},"profile":""})", "", baseOnly},
      {"agent.json", R"({"api":{"base_url":"https://b"},"profile":null})", "", baseOnly},
      {"agent.yaml", "api:\n  base_url: https://b\nprofile: Thin\n",
       "agent config: unknown profile \"Thin\"",
       [](Config& c) { c.API.BaseURL = "https://b", c.Profile = "Thin"; }},
      {"agent.json", R"({"api":{"base_url":"https://b"},"profile":"FULL"})",
       "agent config: unknown profile \"FULL\"",
       [](Config& c) { c.API.BaseURL = "https://b", c.Profile = "FULL"; }},
      {"agent.yaml", "profile: nope\n", required, [](Config& c) { c.Profile = "nope"; }},
      {"agent.yaml", "api:\n  base_url: '  '\n", "", [](Config& c) { c.API.BaseURL = "  "; }},
      {"agent.JSON", R"({"API":{"Base_URL":"https://b"}})", "", baseOnly},
      {"agent.yaml", "API:\n  Base_URL: https://b\n", required, nullptr},
      // Escapes in either format give bytes that the check refuses, the
      // setting named and the value (maybe with a password) not shown.
      {"agent.json", R"({"api":{"base_url":"https://u:pw@b\nSTATUS=x"}})",
       "agent config: api.base_url holds a control character at byte 14",
       [](Config& c) { c.API.BaseURL = "https://u:pw@b\nSTATUS=x"; }},
      {"agent.json", R"({"api":{"base_url":"https://b\u0000/x"}})",
       "agent config: api.base_url holds a control character at byte 9",
       [](Config& c) { c.API.BaseURL = std::string("https://b\0/x", 12); }},
      {"agent.yaml", "api:\n  base_url: \"https://b\\x85\"\n",
       "agent config: api.base_url holds a control character at byte 9",
       [](Config& c) { c.API.BaseURL = "https://b\xc2\x85"; }},
      {"agent.yaml", "api:\n  base_url: https://b\xff\n",
       "agent config: api.base_url is not valid UTF-8 at byte 9",
       [](Config& c) { c.API.BaseURL = "https://b\xff"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    auto [cfg, err] = Load(c.name, c.content);
    // A message ending in `: ` is a decoder's prefix; what follows is the parser's own wording,
    // which this table leaves open.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
      continue;  // what a failed decode leaves is not promised
    }
    EXPECT_EQ(err.Message(), c.message);
    // Checked for refused files too: when only validation fails, LoadFile still returns the
    // decoded record beside the error, with the bad value in place.
    EXPECT_TRUE(cfg == DefaultsWith(c.want));
  }
}

}  // namespace
}  // namespace agent::config
