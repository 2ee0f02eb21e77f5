// Redaction: what a message may show of a URL, a proxy setting and a client's failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/emit/proxy.h"
#include "internal/agent/emit/redact.h"

namespace agent::emit {
namespace {

TEST(Redaction, NoUserNameOrPasswordOfAnyURLRemains) {
  struct Case {
    std::string message;
    std::vector<std::string> secrets;
    std::string want;
  };
  const auto proxy = Credentials("http://svc:S3cretPass@proxy.corp:3128 ");
  const auto bare = Credentials("svc:S3cretPass@proxy.corp:3128");
  const Case cases[] = {
      {"Unsupported proxy syntax in 'http://svc:S3cretPass@proxy.corp:3128 '", proxy,
       "Unsupported proxy syntax in 'http://***@proxy.corp:3128 '"},
      {"Unsupported proxy syntax in 'svc:S3cretPass@proxy.corp:99999'", bare,
       "Unsupported proxy syntax in '***@proxy.corp:99999'"},
      // URLs nobody told us about: their user information alone goes.
      {"Unsupported proxy scheme for 'htp://svc:S3cretPass@proxy.corp:3128'",
       {},
       "Unsupported proxy scheme for 'htp://***@proxy.corp:3128'"},
      {"see http://u:p@a.test/x and https://v@b.test?q",
       {},
       "see http://***@a.test/x and https://***@b.test?q"},
      {"a password with an @ in it: http://u:p@ss@a.test/",
       {},
       "a password with an @ in it: http://***@a.test/"},
      {"Unsupported proxy syntax in 'http://u:pa/ss@proxy.corp:3128 '",
       Credentials("http://u:pa/ss@proxy.corp:3128 "),
       "Unsupported proxy syntax in 'http://***@proxy.corp:3128 '"},
      // Percent-decoded forms too.
      {"svc@corp:p@ss", Credentials("http://svc%40corp:p%40ss@proxy/"), "***"},
      // Nothing to hide: unchanged.
      {"Could not resolve host: backend.test", proxy, "Could not resolve host: backend.test"},
      {"path //x@ is not a URL", {}, "path //***@ is not a URL"},
      {"no authority at all: //", {}, "no authority at all: //"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.message, c.secrets), c.want) << c.message;
}

TEST(Redaction, CredentialsOfAURLOrProxySetting) {
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"http://svc:S3cretPass@proxy.corp:3128", {"svc:S3cretPass"}},
      {"svc:S3cretPass@proxy.corp:3128", {"svc:S3cretPass"}},
      {"http://svc@proxy.corp", {"svc"}},
      {"http://a%3Ab:c%40d@proxy/", {"a%3Ab:c%40d", "a:b:c@d"}},
      {"http://proxy.corp:3128", {}},
      {"http://u:pa/ss@proxy.corp:3128", {"u:pa/ss"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Credentials(c.url), c.want) << c.url;
}

// What a client hides is gathered once from its target and its proxy
// settings; a failure keeps what a caller acts on even when its text changed.
TEST(Redaction, AClientsFailuresHideItsTargetsAndProxiesSecrets) {
  const ProxyEnvironment proxy{"http://plain:Pl41n@proxy:3128", "http://tls:T1s@proxy:3128", ""};
  const Redactor redact("http://agent:B4se@backend.test/v1", proxy);
  struct Case {
    const char* what;
    platform::Error failure;
    std::string want;
  };
  const Case cases[] = {
      {"the target's password, quoted without its URL", platform::Error("auth agent:B4se refused"),
       "auth *** refused"},
      {"either proxy setting, quoted whole",
       platform::Error("Unsupported proxy syntax in 'http://tls:T1s@proxy:3128'"),
       "Unsupported proxy syntax in 'http://***@proxy:3128'"},
      {"a percent-free secret quoted bare", platform::Error("plain:Pl41n"), "***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact.Failure(c.failure).Message(), c.want) << c.what;
  }
  const platform::Error timedOut = platform::Error::Wrap(
      "over HTTP/1.1", platform::Error("tls:T1s timed out", platform::ErrorKind::TimedOut));
  const platform::Error hidden = redact.Failure(timedOut);
  EXPECT_EQ(hidden.Message(), "over HTTP/1.1: *** timed out");
  EXPECT_TRUE(hidden.Is(platform::ErrorKind::TimedOut));
  const platform::Error clean("Could not resolve host: backend.test");
  EXPECT_EQ(redact.Failure(clean).Message(), clean.Message());
}

TEST(Redaction, TheOriginShownHasNoUserInformationOrPath) {
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://agent:s3cret@backend.test:8443/v1/x?q#f", "https://backend.test:8443"},
      {"http://backend.test", "http://backend.test"},
      {"https://u:p@ss@backend.test/", "https://backend.test"},
      {"backend.test/v1", "backend.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedOrigin(c.url), c.want) << c.url;
}

// Where the service status says batches go.
TEST(Redaction, TheStatusTargetShowsTheHostAndNoCredentials) {
  struct Case {
    std::string baseURL;
    std::string want;
  };
  const Case cases[] = {
      {"https://backend.example", "https://backend.example"},
      {"https://backend.example:8443/base/?x=1#f", "https://backend.example:8443"},
      {"https://user:s3cret@backend.example/v1", "https://backend.example"},
      {"https://user%40corp:s3cret%2F@backend.example", "https://backend.example"},
      // A password with an unescaped "/" is still user information.
      {"https://user:s3/cret@backend.example/v1", "https://backend.example"},
      {"https://backend.example/v1?token=s3cret", "https://backend.example"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://user:s3cret@127.0.0.1:9/", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseURL);
    const std::string target = RedactedOrigin(c.baseURL);
    EXPECT_EQ(target, c.want);
    EXPECT_EQ(target.find("s3"), std::string::npos);
    EXPECT_EQ(target.find("user"), std::string::npos);
  }
}

}  // namespace
}  // namespace agent::emit
