// TLS: the chain and the host name are verified, against trust roots as the host's OpenSSL reads
// them from the environment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/emit/client.h"
#include "internal/agent/emit/engine.h"
#include "internal/agent/emit/rules.h"
#include "internal/agent/emit/tls.h"
#include "internal/platform/os/context.h"
#include "tests/support/client_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::emit {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

TEST_F(TLSClientTest, VerifiesChainAndHostName) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1", "DNS:localhost"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1", "DNS:localhost"});
  const auto elsewhere = testing::MakeTestPKI({"DNS:elsewhere.test"});
  const auto byNameOnlyInCN = testing::MakeTestPKI({}, "localhost");
  const auto byAddressOnlyInCN = testing::MakeTestPKI({}, "127.0.0.1");
  struct Case {
    const char* name;
    const testing::TestPKI& served;
    const std::string& trusted;
    const char* host;
    bool refused;
  };
  const Case cases[] = {
      {"trusted, by address", pki, pki.caPEM, "127.0.0.1", false},
      {"trusted, by name", pki, pki.caPEM, "localhost", false},
      {"signed by an authority not trusted", pki, other.caPEM, "127.0.0.1", true},
      {"certificate for another host", elsewhere, elsewhere.caPEM, "127.0.0.1", true},
      // Without subjectAltName the common name does not count.
      {"host name only in the common name", byNameOnlyInCN, byNameOnlyInCN.caPEM, "localhost",
       true},
      {"address only in the common name", byAddressOnlyInCN, byAddressOnlyInCN.caPEM, "127.0.0.1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server(Always(Status(200)), c.served);
    Trust(c.trusted);
    auto client = NewClient("https://" + std::string(c.host) + ":" + Port(server), kEventsPath,
                            kToken, RoomyLimit());
    const std::string message = Send(*client);
    if (!c.refused) {
      EXPECT_EQ(message, "");
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].body, SampleBody());
    } else {
      // Refused in the handshake: connected, nothing posted. The words are
      // libcurl's and differ between its versions.
      EXPECT_TRUE(message.starts_with("emit: post events: ")) << message;
      EXPECT_GT(message.size(), std::string_view("emit: post events: ").size());
      EXPECT_GE(server.Connections(), 1);
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

// `n` copies of `pin`, joined by ";".
std::string PinList(const std::string& pin, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? ";" : "") + pin;
  return out;
}

// tls.pin_sha256: the backend's key, on top of a chain that must still
// verify. A key that differs is refused after the handshake, nothing
// posted; a value that is not a pin, or a pin with plain http, refuses
// every post before any connection. Each pin as curl writes it.
TEST_F(TLSClientTest, PinnedPublicKeyHolds) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1"});
  const std::string ours = testing::PublicKeyPin(pki.certPEM);
  const std::string theirs = testing::PublicKeyPin(other.certPEM);
  const std::string digits = ours.substr(std::string_view("sha256//").size());
  enum class Outcome { Posted, KeyRefused, NotAPin, TooMany, PlainHTTP };
  struct Case {
    const char* name;
    std::string pin;
    Outcome outcome;
    bool plain = false;
  };
  const Case cases[] = {
      {"nothing pinned", "", Outcome::Posted},
      {"the server's key", ours, Outcome::Posted},
      {"a list holding the server's key second", theirs + ";" + ours, Outcome::Posted},
      {"another key", theirs, Outcome::KeyRefused},
      {"a list of other keys", theirs + ";" + theirs, Outcome::KeyRefused},
      {"the digest without sha256//", digits, Outcome::NotAPin},
      // libcurl would read these as the name of a key file.
      {"a file name", "/etc/ssl/certs/ca-certificates.crt", Outcome::NotAPin},
      {"a hex digest", "sha256//" + std::string(64, 'a'), Outcome::NotAPin},
      {"a digest cut short", ours.substr(0, ours.size() - 2) + "=", Outcome::NotAPin},
      {"base64 of 33 bytes", ours.substr(0, ours.size() - 1) + "A", Outcome::NotAPin},
      {"a list ending in ;", ours + ";", Outcome::NotAPin},
      {"blanks around the pin", " " + ours, Outcome::NotAPin},
      {"the server's key, over plain http", ours, Outcome::PlainHTTP, true},
      // The longest list holds on every libcurl version (8.14 fails every
      // post past about 200); a longer one is refused before any contact.
      {"the longest list, the server's key last", PinList(theirs, kMaxPins - 1) + ";" + ours,
       Outcome::Posted},
      {"a list too long", PinList(theirs, kMaxPins) + ";" + ours, Outcome::TooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trust(pki.caPEM);
    std::optional<HTTPServer> server;
    if (c.plain) {
      server.emplace(Always(Status(200)));
    } else {
      server.emplace(Always(Status(200)), pki);
    }
    auto client = NewClient(server->URL(), kEventsPath, kToken, 5s, c.pin);
    const std::string message = Send(*client);
    switch (c.outcome) {
      case Outcome::Posted:
        EXPECT_EQ(message, "");
        EXPECT_EQ(server->Requests().size(), 1u);
        continue;
      case Outcome::KeyRefused:
        EXPECT_EQ(message,
                  "emit: post events: the server's public key does not match the pinned one");
        EXPECT_GE(server->Connections(), 1);
        break;
      case Outcome::NotAPin:
        EXPECT_TRUE(message.starts_with("emit: post events: public key pin is not ")) << message;
        EXPECT_EQ(server->Connections(), 0);
        break;
      case Outcome::TooMany:
        EXPECT_EQ(message, "emit: post events: public key pin list holds more than " +
                               std::to_string(kMaxPins) + " pins");
        EXPECT_EQ(server->Connections(), 0);
        break;
      case Outcome::PlainHTTP:
        EXPECT_EQ(message, "emit: post events: plain http refused: a public key is pinned");
        EXPECT_EQ(server->Connections(), 0);
        break;
    }
    EXPECT_TRUE(server->Requests().empty());
  }
}

// Short enough for a test, well below the one second of libcurl's own limit
// on reuse: after kGap the pool's closer has closed every connection, and
// the next post makes a new one.
constexpr auto kIdlePeriod = 100ms;
constexpr auto kGap = 600ms;

std::string PostThrough(Engine& http) {
  auto status = http.Post(Context::Background(), SampleBody());
  if (!status) return status.error().Message();
  return std::to_string(*status);
}

// The TLS session of a backend outlives the pool that the idle closer makes
// anew: each reconnect resumes it, counted by the server.
TEST_F(TLSClientTest, SessionOutlivesThePoolsIdleClose) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  HTTPServer server(Always(Status(200)), pki);
  Trust(pki.caPEM);
  Engine http(RoomyLimit(), server.URL() + kEventsPath, kToken,
              HandleOptions{.idlePeriod = kIdlePeriod});
  constexpr int kPosts = 3;
  for (int i = 0; i < kPosts; ++i) {
    if (i > 0) std::this_thread::sleep_for(kGap);
    EXPECT_EQ(PostThrough(http), "200");
  }
  EXPECT_EQ(server.Connections(), kPosts) << "the idle closer closed nothing";
  EXPECT_EQ(server.Handshakes(), kPosts);
  EXPECT_EQ(server.ResumedHandshakes(), kPosts - 1) << "full handshakes after the first";
}

// The trust roots changed on disk while a client lives: the next new
// connection goes by them, both ways, and a root taken away does not live
// on in a session it verified. Every post here is on a new connection (the
// closer has closed the one before), which resumes the session when it can.
TEST_F(TLSClientTest, TrustChangedOnDiskCountsFromTheNextConnection) {
  const auto first = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto second = testing::MakeTestPKI({"IP:127.0.0.1"});
  const std::string hashed = testing::SubjectHash(second.caPEM) + ".0";
  struct Shape {
    const char* name;
    // Trusts `first`, or `first` and `second`.
    std::function<void(testing::TempDir& roots, bool withSecond)> trust;
  };
  const Shape shapes[] = {
      {"the CA file rewritten",
       [&](testing::TempDir& roots, bool withSecond) {
         env_.Set("SSL_CERT_FILE",
                  roots.Write("roots.pem", first.caPEM + (withSecond ? second.caPEM : "")));
         env_.Set("SSL_CERT_DIR", roots.Path() + "/none");
       }},
      {"a hashed file added to the directory and removed",
       [&](testing::TempDir& roots, bool withSecond) {
         env_.Set("SSL_CERT_FILE", roots.Write("roots.pem", first.caPEM));
         env_.Set("SSL_CERT_DIR", roots.Path());
         if (withSecond) {
           roots.Write(hashed, second.caPEM);
         } else {
           std::filesystem::remove(roots.Path() + "/" + hashed);
         }
       }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    testing::TempDir roots;
    HTTPServer server(Always(Status(200)), second);
    shape.trust(roots, false);
    Engine http(RoomyLimit(), server.URL() + kEventsPath, kToken,
                HandleOptions{.idlePeriod = kIdlePeriod});
    const std::string refused =
        CertificateRefusal().substr(std::string_view("emit: post events: ").size());
    EXPECT_TRUE(PostThrough(http).starts_with(refused));
    // The coarse clock of file times moves on between two changes.
    std::this_thread::sleep_for(kGap);
    shape.trust(roots, true);
    EXPECT_EQ(PostThrough(http), "200") << "the root added was not taken up";
    std::this_thread::sleep_for(kGap);
    EXPECT_EQ(PostThrough(http), "200");
    ASSERT_EQ(server.ResumedHandshakes(), 1) << "no session to resume: nothing below is shown";
    std::this_thread::sleep_for(kGap);
    shape.trust(roots, false);
    const int handshakes = server.Handshakes();
    EXPECT_TRUE(PostThrough(http).starts_with(refused)) << "the root removed is still trusted";
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.ResumedHandshakes(), 1);
    EXPECT_GE(server.Connections(), 4);
    EXPECT_LE(server.Handshakes(), handshakes) << "a handshake completed under the old trust";
    // And back again, on the same client.
    std::this_thread::sleep_for(kGap);
    shape.trust(roots, true);
    EXPECT_EQ(PostThrough(http), "200");
  }
}

// A connection kept busy is kept up to its lifetime, an hour, but not past
// a change of the trust it was verified under: within a period of the seam
// (libcurl's DNS cache time, which paces the check) of the root's removal,
// the next post connects anew and is refused. With the trust as it was, the
// one connection is kept.
TEST_F(TLSClientTest, AKeptConnectionIsDroppedOnceItsRootIsRemoved) {
  constexpr auto kLookupKept = 1s;
  constexpr auto kPostGap = 100ms;
  const auto first = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto second = testing::MakeTestPKI({"IP:127.0.0.1"});
  const std::string hashed = testing::SubjectHash(second.caPEM) + ".0";
  struct Case {
    const char* name;
    // Trusts `first`, and `second` too unless `removed`.
    std::function<void(testing::TempDir& roots, bool removed)> trust;
    bool removes;
  };
  const auto caFile = [&](testing::TempDir& roots, bool removed) {
    env_.Set("SSL_CERT_FILE",
             roots.Write("roots.pem", first.caPEM + (removed ? "" : second.caPEM)));
    env_.Set("SSL_CERT_DIR", roots.Path() + "/none");
  };
  const Case cases[] = {
      {"the trust unchanged: the connection is kept", caFile, false},
      {"the CA file rewritten without the root", caFile, true},
      {"the root's hashed file removed from the directory",
       [&](testing::TempDir& roots, bool removed) {
         env_.Set("SSL_CERT_FILE", roots.Write("roots.pem", first.caPEM));
         env_.Set("SSL_CERT_DIR", roots.Path());
         if (removed) {
           std::filesystem::remove(roots.Path() + "/" + hashed);
         } else {
           roots.Write(hashed, second.caPEM);
         }
       },
       true},
  };
  const std::string refused =
      CertificateRefusal().substr(std::string_view("emit: post events: ").size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir roots;
    HTTPServer server(Always(Status(200)), second);
    c.trust(roots, false);
    Engine http(RoomyLimit(), server.URL() + kEventsPath, kToken,
                HandleOptions{.lookupKept = kLookupKept});
    // Busy past two periods of the check, so that one has looked.
    const auto busy = std::chrono::steady_clock::now() + 2 * kLookupKept + 200ms;
    while (std::chrono::steady_clock::now() < busy) {
      ASSERT_EQ(PostThrough(http), "200");
      std::this_thread::sleep_for(kPostGap);
    }
    ASSERT_EQ(server.Connections(), 1) << "the busy connection was not kept";
    if (c.removes) c.trust(roots, true);
    // Within a period (and a post) of the change, a post is refused.
    const auto end = std::chrono::steady_clock::now() + kLookupKept + 2 * kPostGap;
    std::string outcome = "200";
    while (outcome == "200" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(kPostGap);
      outcome = PostThrough(http);
    }
    if (c.removes) {
      EXPECT_TRUE(outcome.starts_with(refused)) << "still posting after the root went: " << outcome;
      EXPECT_EQ(server.Connections(), 2) << "the refusal was not a new connection";
    } else {
      EXPECT_EQ(outcome, "200");
      EXPECT_EQ(server.Connections(), 1) << "the connection was dropped under unchanged trust";
    }
  }
}

// A CA file that holds no certificate refuses every TLS post, before any
// handshake, as libcurl refuses it; once the file is mended, the next post
// goes by it.
TEST_F(TLSClientTest, CAFileWithoutCertificatesRefusesUntilMended) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  HTTPServer server(Always(Status(200)), pki);
  const std::string file = dir_.Write("roots.pem", "no certificate here\n");
  env_.Set("SSL_CERT_FILE", file);
  env_.Set("SSL_CERT_DIR", dir_.Path());
  auto client = NewClient(server.URL(), kEventsPath, kToken, RoomyLimit());
  for (int post = 0; post < 2; ++post) {
    EXPECT_EQ(Send(*client), "emit: post events: error setting certificate file: " + file);
  }
  EXPECT_EQ(server.Handshakes(), 0);
  std::this_thread::sleep_for(kGap);
  dir_.Write("roots.pem", pki.caPEM);
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A proxy reached over TLS is verified against the same roots as a backend,
// through the same shared store.
TEST_F(TLSClientTest, HTTPSProxyIsVerifiedAgainstTheSameRoots) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1"});
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "the proxy's authority trusted" : "another authority trusted");
    HTTPServer proxy(Always(Status(200)), pki);
    env_.Set("HTTP_PROXY", proxy.URL());
    Trust(trusted ? pki.caPEM : other.caPEM);
    for (int post = 0; post < 2; ++post) {
      auto client = NewClient("http://backend.test:8080", kEventsPath, kToken, RoomyLimit());
      const std::string message = Send(*client);
      if (trusted) {
        EXPECT_EQ(message, "");
      } else {
        EXPECT_TRUE(message.starts_with(CertificateRefusal())) << message;
      }
    }
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), trusted ? 2u : 0u);
    if (trusted) {
      EXPECT_EQ(requests[0].target, std::string("http://backend.test:8080") + kEventsPath);
    }
  }
}

// What a trust stamp sees of the changes made to the files: each row
// changes one thing after a stamp and stamps again.
TEST(TrustStampTest, SeesTheChangesThatCount) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir& file, const testing::TempDir& dirs)> change;
    bool seen;
  };
  auto put = [](const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  };
  const Case cases[] = {
      {"nothing", [](auto&, auto&) {}, false},
      {"the file rewritten, another size",
       [&](auto& f, auto&) { put(f.Path() + "/roots.pem", "roots, renewed\n"); }, true},
      {"the file rewritten, the same size",
       [&](auto& f, auto&) { put(f.Path() + "/roots.pem", "ROOTS\n"); }, true},
      {"the file rewritten, its times put back",
       [&](auto& f, auto&) {
         struct stat st {};
         ::stat((f.Path() + "/roots.pem").c_str(), &st);
         put(f.Path() + "/roots.pem", "ROOTS\n");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (f.Path() + "/roots.pem").c_str(), times, 0);
       },
       true},
      {"the file replaced by a rename, the same content",
       [&](auto& f, auto&) {
         put(f.Path() + "/new.pem", "roots\n");
         std::filesystem::rename(f.Path() + "/new.pem", f.Path() + "/roots.pem");
       },
       true},
      {"the file removed", [](auto& f, auto&) { std::filesystem::remove(f.Path() + "/roots.pem"); },
       true},
      {"an entry added to the second directory",
       [&](auto&, auto& d) { put(d.Path() + "/b/1234abcd.0", "root\n"); }, true},
      {"an entry removed from the first directory",
       [](auto&, auto& d) { std::filesystem::remove(d.Path() + "/a/5678abcd.0"); }, true},
      {"the missing directory made",
       [](auto&, auto& d) { std::filesystem::create_directory(d.Path() + "/c"); }, true},
      // Not seen: the directory's own entry is as it was.
      {"an entry of a directory rewritten in place",
       [&](auto&, auto& d) { put(d.Path() + "/a/5678abcd.0", "another root\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir file, dirs;
    file.Write("roots.pem", "roots\n");
    std::filesystem::create_directory(dirs.Path() + "/a");
    std::filesystem::create_directory(dirs.Path() + "/b");
    dirs.Write("a/5678abcd.0", "a root\n");
    tls::Roots roots;
    roots.kind = tls::Roots::File::Named;
    roots.file = file.Path() + "/roots.pem";
    roots.dirs = dirs.Path() + "/a::" + dirs.Path() + "/b:" + dirs.Path() + "/c";
    const auto before = tls::StampRoots(roots);
    ASSERT_EQ(before.size(), 4u);
    // File times come from a coarse clock: a change must fall on another tick.
    std::this_thread::sleep_for(20ms);
    c.change(file, dirs);
    EXPECT_EQ(tls::StampRoots(roots) != before, c.seen);
  }
}

// A pinned https backend that redirects to plain http is not followed there.
TEST_F(TLSClientTest, PinnedPostIsNotRedirectedToPlainHTTP) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  HTTPServer plain(Always(Status(200)));
  HTTPServer server(Always(Redirect(307, plain.URL() + "/plain")), pki);
  Trust(pki.caPEM);
  auto client =
      NewClient(server.URL(), kEventsPath, kToken, 5s, testing::PublicKeyPin(pki.certPEM));
  EXPECT_EQ(Send(*client), "emit: post events: plain http refused: a public key is pinned");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(plain.Connections(), 0);
}

// SSL_CERT_FILE and SSL_CERT_DIR as operators use them. The host's OpenSSL
// is the judge: each row posts to a server on 127.0.0.1 and expects the
// post to go through exactly when `openssl verify -purpose sslserver`
// accepts the server's chain in the same environment, which the row states
// too. A missing file does not spoil a good directory, the directory is a
// colon-separated list read by hashed names only, and without either the
// system's roots decide.
TEST_F(TLSClientTest, TrustRootsFromEnvironment) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1"});
  HTTPServer server(Always(Status(200)), pki);
  testing::TempDir plain, hashed, trustedForm, empty, others;
  const std::string ours = testing::SubjectHash(pki.caPEM) + ".0";
  const std::string caFile = plain.Write("our-authority.pem", pki.caPEM);
  hashed.Write(ours, pki.caPEM);
  trustedForm.Write(ours, testing::TrustedForm(pki.caPEM, "serverAuth", nullptr));
  const std::string otherFile = others.Write("other.pem", other.caPEM);
  others.Write("notes.txt", "no certificate here\n");
  const std::string missing = empty.Path() + "/missing.pem";
  struct Case {
    const char* name;
    const char* file;  // SSL_CERT_FILE, or null for unset
    std::string dir;   // SSL_CERT_DIR, or empty for unset
    bool trusted;
  };
  const Case cases[] = {
      {"file names the root", caFile.c_str(), "", true},
      {"file missing, directory holds the root under another name", missing.c_str(), plain.Path(),
       false},
      {"file missing, directory holds the root hashed", missing.c_str(), hashed.Path(), true},
      {"file missing, the root hashed as a TRUSTED CERTIFICATE only", missing.c_str(),
       trustedForm.Path(), true},
      {"root under another name in the second directory of a list", nullptr,
       empty.Path() + ":" + plain.Path(), false},
      {"root hashed in the second directory of a list", nullptr, empty.Path() + ":" + hashed.Path(),
       true},
      {"root under a hashed name", nullptr, hashed.Path(), true},
      {"missing and empty list entries, the root under another name", nullptr,
       "/nonexistent::" + plain.Path() + ":", false},
      {"empty list entries around the directory", nullptr, "::" + hashed.Path() + ":", true},
      {"file and directory both count, the root under another name", otherFile.c_str(),
       plain.Path(), false},
      {"file and directory both count, the root hashed", otherFile.c_str(), hashed.Path(), true},
      {"neither holds the root", otherFile.c_str(), others.Path(), false},
      {"nothing set: the system's roots", nullptr, "", false},
      {"file missing and no roots elsewhere", missing.c_str(), empty.Path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != nullptr) {
      env_.Set("SSL_CERT_FILE", c.file);
    } else {
      env_.Unset("SSL_CERT_FILE");
    }
    if (!c.dir.empty()) {
      env_.Set("SSL_CERT_DIR", c.dir);
    } else {
      env_.Unset("SSL_CERT_DIR");
    }
    ExpectOpenSSLOutcome(server, pki, c.trusted);
  }
}

// The directories are read by OpenSSL when a verification needs an issuer,
// not when the client is made: a root hashed into place afterwards counts.
TEST_F(TLSClientTest, TrustRootsAreReadAtTheFirstTLSConnection) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  HTTPServer server(Always(Status(200)), pki);
  testing::TempDir roots;
  env_.Unset("SSL_CERT_FILE");
  env_.Set("SSL_CERT_DIR", roots.Path());
  auto client = NewClient(server.URL(), kEventsPath, kToken, RoomyLimit());
  roots.Write(testing::SubjectHash(pki.caPEM) + ".0", pki.caPEM);
  EXPECT_EQ(Send(*client), "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// SSL_CERT_DIR in the shapes directories take, judged by the host's OpenSSL
// as above. Its hashed lookup reads <hash>.0, <hash>.1, ... up to the first
// missing or unreadable one, in the first directory of the list holding the
// issuer's name, and only for a name the roots in hand (SSL_CERT_FILE's)
// lack; failing that, OpenSSL's default store (3.0: a single directory read
// for <hash>.N of any N). Trust settings of a TRUSTED CERTIFICATE block count.
TEST_F(TLSClientTest, TrustRootsInEveryDirectoryShape) {
  const auto pki = testing::MakeTestPKI({"IP:127.0.0.1"});
  const auto other = testing::MakeTestPKI({"IP:127.0.0.1"});
  // A renewed root: two authorities of one name, with different keys.
  const auto oldRoot = testing::MakeTestPKI({"IP:127.0.0.1"}, "", "renewed authority");
  const auto newRoot = testing::MakeTestPKI({"IP:127.0.0.1"}, "", "renewed authority");
  const std::string ours = testing::SubjectHash(pki.caPEM);
  const std::string others = testing::SubjectHash(other.caPEM);
  const std::string renewed = testing::SubjectHash(newRoot.caPEM);
  // Ours, refused for servers by its trust settings.
  const std::string rejected = testing::TrustedForm(pki.caPEM, nullptr, "serverAuth");
  enum class Kind { Regular, Link, Directory };
  struct File {
    std::string name;
    std::string content;  // or, for a link, the name it links to
    Kind kind = Kind::Regular;
  };
  using Dir = std::vector<File>;
  // Many roots under names that are not hashes, beside ours hashed.
  Dir crowded = {{ours + ".0", pki.caPEM}};
  const auto crowd = testing::MakeAuthorities(10000);
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    crowded.push_back({"bulk-" + std::to_string(i) + ".pem", crowd[i]});
  }
  struct Case {
    const char* name;
    std::vector<Dir> dirs;  // SSL_CERT_DIR, in list order
    std::string certFile;   // SSL_CERT_FILE's content, or empty for unset
    const testing::TestPKI& served;
    std::optional<bool> trusted;  // none where OpenSSL's versions differ
    bool byListingOrder = false;  // see ExpectOpenSSLOutcome
  };
  constexpr bool kOpenSSL30 = OPENSSL_VERSION_MAJOR == 3 && OPENSSL_VERSION_MINOR < 5;
  const Case cases[] = {
      {"as the system's: hashed links to named files, and a bundle of them",
       {{{"ours.pem", pki.caPEM},
         {ours + ".0", "ours.pem", Kind::Link},
         {"other.pem", other.caPEM},
         {others + ".0", "other.pem", Kind::Link},
         {"bundle.crt", other.caPEM + pki.caPEM}}},
       "",
       pki,
       true},
      {"only under its hashed name", {{{ours + ".0", pki.caPEM}}}, "", pki, true},
      {"only in a bundle, beside the hashed files of others",
       {{{others + ".0", other.caPEM}, {"bundle.crt", other.caPEM + pki.caPEM}}},
       "",
       pki,
       false},
      {"in a hashed file of another name, with a root of that name",
       {{{others + ".0", other.caPEM + pki.caPEM}}},
       "",
       pki,
       false},
      // Found by OpenSSL 3.0's default store, which 3.5 does not search.
      {"under .1 with no .0 before it", {{{ours + ".1", pki.caPEM}}}, "", pki, std::nullopt},
      // OpenSSL 3.0's hashed lookup stops at the unreadable .0, and its store
      // then finds .1 or not by the directory's listing order; 3.5's reads on.
      {"under .1 after a .0 with no certificate",
       {{{ours + ".0", "no certificate here\n"}, {ours + ".1", pki.caPEM}}},
       "",
       pki,
       std::nullopt,
       kOpenSSL30},
      // OpenSSL 3.0's hashed lookup stops at a .0 it cannot read, where 3.5's
      // reads on; 3.0's store then finds .1 or not by the directory's listing
      // order (`openssl verify` refused in every run measured, the client
      // trusted in some): see the README's library versions.
      {"under .1 after a .0 that links nowhere",
       {{{ours + ".0", "missing.pem", Kind::Link}, {ours + ".1", pki.caPEM}}},
       "",
       pki,
       std::nullopt,
       kOpenSSL30},
      {"under .1 after a .0 that is a directory",
       {{{ours + ".0", "", Kind::Directory}, {ours + ".1", pki.caPEM}}},
       "",
       pki,
       std::nullopt,
       kOpenSSL30},
      {"under .1 after an empty .0",
       {{{ours + ".0", ""}, {ours + ".1", pki.caPEM}}},
       "",
       pki,
       std::nullopt,
       kOpenSSL30},
      {"under .1 after a .0 of another root of its name",
       {{{renewed + ".0", oldRoot.caPEM}, {renewed + ".1", newRoot.caPEM}}},
       "",
       newRoot,
       true},
      {"renewed: the old root under another name, the new one hashed",
       {{{"old.pem", oldRoot.caPEM}, {renewed + ".0", newRoot.caPEM}}},
       "",
       newRoot,
       true},
      {"renewed: the new root under another name, the old one hashed",
       {{{"new.pem", newRoot.caPEM}, {renewed + ".0", oldRoot.caPEM}}},
       "",
       oldRoot,
       true},
      {"renewed: each hashed in a directory of its own, the new one second",
       {{{renewed + ".0", oldRoot.caPEM}}, {{renewed + ".0", newRoot.caPEM}}},
       "",
       newRoot,
       false},
      {"renewed: the old root in SSL_CERT_FILE, the new one hashed",
       {{{renewed + ".0", newRoot.caPEM}}},
       oldRoot.caPEM,
       newRoot,
       false},
      {"not trusted: another root hashed", {{{others + ".0", other.caPEM}}}, "", pki, false},
      {"not trusted: the hashed file of its authority's name holds no certificate",
       {{{ours + ".0", "no certificate here\n"}}},
       "",
       pki,
       false},
      {"refused for servers, hashed", {{{ours + ".0", rejected}}}, "", pki, false},
      {"refused for servers, hashed, a plain copy under another name beside it",
       {{{ours + ".0", rejected}, {"ours.pem", pki.caPEM}}},
       "",
       pki,
       false},
      {"refused for servers, hashed, a plain copy hashed in the next directory",
       {{{ours + ".0", rejected}}, {{ours + ".0", pki.caPEM}}},
       "",
       pki,
       false},
      // The file's roots are in the store before any lookup, so its plain
      // copy is the one found; OpenSSL trusts it.
      {"refused for servers, hashed, a plain copy in SSL_CERT_FILE",
       {{{ours + ".0", rejected}}},
       pki.caPEM,
       pki,
       true},
      {"refused for servers in SSL_CERT_FILE, a plain copy hashed",
       {{{ours + ".0", pki.caPEM}}},
       rejected,
       pki,
       false},
      {"trusted for servers, hashed as a TRUSTED CERTIFICATE only",
       {{{ours + ".0", testing::TrustedForm(pki.caPEM, "serverAuth", nullptr)}}},
       "",
       pki,
       true},
      {"under a negative suffix, <hash>.-1", {{{ours + ".-1", pki.caPEM}}}, "", pki, false},
      {"hashed, beside 10000 roots under names that are not hashes", {crowded}, "", pki, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::TempDir>> dirs;
    std::string list;
    for (const auto& files : c.dirs) {
      const auto& dir = *dirs.emplace_back(std::make_unique<testing::TempDir>());
      for (const auto& f : files) {
        const std::string path = dir.Path() + "/" + f.name;
        switch (f.kind) {
          case Kind::Link:
            std::filesystem::create_symlink(f.content, path);
            break;
          case Kind::Directory:
            std::filesystem::create_directory(path);
            break;
          case Kind::Regular:
            dir.Write(f.name, f.content);
            break;
        }
      }
      list += (list.empty() ? "" : ":") + dir.Path();
    }
    env_.Set("SSL_CERT_DIR", list);
    if (c.certFile.empty()) {
      env_.Unset("SSL_CERT_FILE");
    } else {
      env_.Set("SSL_CERT_FILE", dir_.Write("file.pem", c.certFile));
    }
    HTTPServer server(Always(Status(200)), c.served);
    ExpectOpenSSLOutcome(server, c.served, c.trusted, c.byListingOrder);
  }
}

}  // namespace
}  // namespace agent::emit
