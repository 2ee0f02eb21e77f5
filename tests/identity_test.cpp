/*
 * Checks how a credential file's bytes become a Cred or an Error. The tests write content to a
 * file in the fixture's directory, load it through a Store and compare either the fields or the
 * error's text and cause. A file that does not decode gives an error with a cause, while one that
 * decodes but lacks an agent id or token gives an error without one. The token's text must stay
 * out of the parse errors, and the file's size cap is checked against the token limit used when
 * sending.
 */
#include "internal/agent/identity/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/agent/emit/rules.h"
#include "tests/support/support.h"

namespace agent::identity {
namespace {

class LoadTest : public ::testing::Test {
 protected:
  // Reuses one file name, so in the table tests each case replaces the content of the case before
  // it. The Store is a temporary and is gone once this returns.
  std::expected<Cred, platform::Error> LoadContent(const std::string& content) {
    return Store{dir_.Write("agent.cred", content)}.Load();
  }
  agent::testing::TempDir dir_;
};

TEST_F(LoadTest, Loads) {
  struct Case {
    std::string content;
    Cred want;
  };
  // Keys match in any letter case, and among duplicates the last one that is not null wins: "a1"
  // then AGENT_ID "a2" gives "a2", but org_id "o" then null keeps "o". White space inside a value
  // is kept, so a token of three spaces counts as present. Members that are not read may hold
  // anything valid, even 1e400.
  const Case cases[] = {
      {R"({"agent_id":"a1","token":"t1","org_id":"o1"})", {"a1", "t1", "o1"}},
      {R"({"agent_id":"a1","token":"t1"})", {"a1", "t1", ""}},
      {R"({"AGENT_ID":"a1","TOKEN":"t1","ORG_ID":"o1"})", {"a1", "t1", "o1"}},
      {R"({"Agent_Id":"a1","tOkEn":"t1"})", {"a1", "t1", ""}},
      {R"({"agent_id":"a1","token":"t1","created":"2024-01-01","nested":{"a":[1,{"b":null}]},
          "agent_idx":5,"n":1e400})",
       {"a1", "t1", ""}},
      {R"({"agent_id":"a1","agent_id":null,"token":"t1"})", {"a1", "t1", ""}},
      {R"({"agent_id":"a1","AGENT_ID":"a2","token":"t1","org_id":"o","org_id":null})",
       {"a2", "t1", "o"}},
      {R"({"agent_id":" a1 ","token":"   "})", {" a1 ", "   ", ""}},
      {R"({"agent_id":"a\u00e9\n\"","token":"t\/1"})", {"a\xc3\xa9\n\"", "t/1", ""}},
      {"{\"agent_id\":\"a\xff\",\"token\":\"t\"}", {"a\xEF\xBF\xBD", "t", ""}},
      {" \n\t{\"agent_id\":\"a1\",\"token\":\"t1\"}\r\n ", {"a1", "t1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto cred = LoadContent(c.content);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(cred) << cred.error().Message();
    EXPECT_EQ(cred->AgentID, c.want.AgentID);
    EXPECT_EQ(cred->Token, c.want.Token);
    EXPECT_EQ(cred->OrgID, c.want.OrgID);
  }
}

TEST_F(LoadTest, ParseErrorsWrapTheDecoderError) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded NUL. Without it the string would end there, and
  // the last two cases would become valid credentials.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"agent_id":"a1","token":"t1")",
      R"({"agent_id":1,"token":"t1"})",
      R"({"agent_id":"a1","token":true})",
      R"({"agent_id":"a1","token":"t1","org_id":{}})",
      R"({"agent_id":["a1"],"token":"t1"})",
      R"({"agent_id":"a1","token":"t1","TOKEN":5})",  // a later wrong type still fails
      R"({"agent_id":"a1","token":"t1"}{"agent_id":"a1","token":"t1"})",
      R"({"agent_id":"a1","token":"t1"} x)",
      "[]",
      "\"a1\"",
      "0",
      "\xEF\xBB\xBF{\"agent_id\":\"a1\",\"token\":\"t1\"}",
      "{\"agent_id\":\"a1\",\"token\":\"T\"}\0garbage"s,
      "{\"agent_id\":\"a1\",\"token\":\"T\"}\n\0"s,
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    auto cred = LoadContent(content);
    ASSERT_FALSE(cred);
    const platform::Error& err = cred.error();
    // Checked before the next line dereferences it.
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ(err.Message(), "identity: parse cred: " + err.Cause()->Message());
    // The file is there but malformed, and callers must be able to tell that from a missing file.
    EXPECT_FALSE(err.IsNotExist());
  }
}

// The decoder stops inside a token with a stray control character or a bad
// escape; its message must still say where, never what.
TEST_F(LoadTest, ParseErrorsNeverQuoteTheToken) {
  const std::string secret = "s3cr3t-T0ken";
  // All but the last open the token's string and then break inside or just after it. The last
  // leaves out the opening quote, so the secret itself is the invalid literal.
  const std::string cases[] = {
      R"({"agent_id":"a1","token":")" + secret + "\x01\"}",
      R"({"agent_id":"a1","token":")" + secret + "\n",
      R"({"agent_id":"a1","token":")" + secret + "\t\"}",
      R"({"agent_id":"a1","token":")" + secret + R"(\q"})",
      R"({"agent_id":"a1","token":")" + secret + R"(\u12"})",
      R"({"agent_id":"a1","token":")" + secret + R"(" x})",
      R"({"agent_id":"a1","token":)" + secret + "}",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    auto cred = LoadContent(content);
    ASSERT_FALSE(cred);
    const std::string& message = cred.error().Message();
    EXPECT_TRUE(message.starts_with("identity: parse cred: parse error at line ")) << message;
    // Searching for the first four characters also catches a message that quotes just the start of
    // the token.
    EXPECT_EQ(message.find("s3cr"), std::string::npos) << message;
  }
}

TEST_F(LoadTest, IncompleteCredentials) {
  // A null document or member counts as absent, and an empty string is no better than a missing
  // one. The org_id may be missing, as the Loads test shows, so it is not tested here.
  const char* cases[] = {
      "null",
      " null \n",
      "{}",
      R"({"agent_id":"a1"})",
      R"({"agent_id":"a1","token":""})",
      R"({"agent_id":"a1","token":null})",
      R"({"token":"t1","org_id":"o1"})",
      R"({"agent_id":"","token":"t1"})",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    auto cred = LoadContent(content);
    ASSERT_FALSE(cred);
    EXPECT_EQ(cred.error().Message(), "identity: incomplete credential file");
    // Decoding succeeded, so there is no underlying error to wrap.
    EXPECT_EQ(cred.error().Cause(), nullptr);
  }
}

// Whatever was read before a failure stays behind: a failed Load holds no
// credential, and its message does not quote the token.
TEST_F(LoadTest, FailureHandsBackNoSecret) {
  // The first content fails on a wrong type after the token was read, the second decodes but has
  // no agent_id, so both kinds of failure are covered.
  for (const char* content :
       {R"({"agent_id":"a1","token":"s3cret","org_id":5})", R"({"token":"s3cret"})"}) {
    SCOPED_TRACE(content);
    auto cred = LoadContent(content);
    ASSERT_FALSE(cred);
    EXPECT_EQ(cred.error().Message().find("s3cret"), std::string::npos);
  }
}

// A file of exactly the cap is read and decoded (files beyond it are
// refused: tests/readers_test.cpp).
TEST_F(LoadTest, FileAtTheCapLoads) {
  const std::string valid = R"({"agent_id":"a1","token":"t1"})";
  // Trailing spaces are valid JSON white space, so they bring the file to exactly the cap without
  // changing its meaning.
  auto cred = LoadContent(valid + std::string(kMaxFileBytes - valid.size(), ' '));
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->Token, "t1");
}

// The file's cap and the client's header cap agree: every token that can be
// sent loads, even written wholly in \u escapes with an identifier beside
// it, and one beyond the header cap loads too, to be refused by the client
// with a message that says why.
TEST_F(LoadTest, EverySendableTokenLoads) {
  struct Case {
    std::string why;
    std::size_t tokenBytes;
    bool sendable;
  };
  const Case cases[] = {
      {"the longest sendable token", emit::kMaxTokenBytes, true},
      {"one byte beyond it", emit::kMaxTokenBytes + 1, false},
  };
  std::string escaped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    escaped.clear();
    // Each token byte takes six bytes in the file, the longest way to write an 'A', so the file is
    // over six times the token's size.
    for (std::size_t i = 0; i < c.tokenBytes; ++i) escaped += "\\u0041";
    const std::string content =
        R"({"agent_id":")" + std::string(32 << 10, 'a') + R"(","token":")" + escaped + R"("})";
    // If the limits drift apart, this fails first and shows that the size is the reason, not the
    // decoding.
    ASSERT_LE(content.size(), kMaxFileBytes);
    auto cred = LoadContent(content);
    ASSERT_TRUE(cred) << cred.error().Message();
    EXPECT_EQ(cred->Token, std::string(c.tokenBytes, 'A'));
    const platform::Error refused = emit::CheckToken(cred->Token);
    // An Error that tests false means the token was accepted.
    EXPECT_EQ(!refused, c.sendable);
    if (refused) {
      EXPECT_TRUE(refused.Message().starts_with("Authorization header too large"));
    }
  }
}

TEST_F(LoadTest, EveryLoadReadsTheFileAnew) {
  const Store store{dir_.Write("agent.cred", R"({"agent_id":"a1","token":"t1"})")};
  EXPECT_EQ(store.Load()->AgentID, "a1");
  // Same name, so the Store's path now leads to new content. A Store that kept its first result
  // would still answer "a1".
  dir_.Write("agent.cred", R"({"agent_id":"a2","token":"t2"})");
  EXPECT_EQ(store.Load()->AgentID, "a2");
}

}  // namespace
}  // namespace agent::identity
