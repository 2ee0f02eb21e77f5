#pragma once
// What the client adds to libcurl's TLS: the rule that a server certificate
// names its host in subjectAltName, and a view of when a handshake starts and
// ends (libcurl has no time limit of its own for the handshake). The trust
// roots are OpenSSL's own, named to libcurl as the environment names them.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

namespace agent::emit::tls {

// The trust roots, settled once from SSL_CERT_FILE and SSL_CERT_DIR: a CA
// file and a list of directories that OpenSSL reads itself, as the host's
// other OpenSSL clients do. Nothing of them is read or held here.
struct Roots {
  enum class File {
    System,  // SSL_CERT_FILE unset: the system's bundle
    Named,   // `file`, which exists
    None,    // SSL_CERT_FILE names a missing file: no CA file at all
  };
  File kind = File::System;
  std::string file;
  // SSL_CERT_DIR as it stands, a colon-separated list of directories that
  // stands in for the system's certificate directory (OpenSSL's, when unset).
  std::string dirs;
};

// SSL_CERT_DIR goes to OpenSSL unchanged, searched as OpenSSL's own default
// paths search it: its hashed lookup splits the list on ":", skips empty and
// missing entries, and reads an issuer's files when a verification needs
// it, under the names `openssl rehash` gives them (<subject-hash>.0, .1,
// ...), then OpenSSL's default store (with OpenSSL 3.0 a single directory
// is there searched for <subject-hash>.N of any N); a file under any other
// name is never read. A missing SSL_CERT_FILE
// gives no roots and leaves the directories in force, as OpenSSL's default
// paths do (libcurl would refuse every connection).
Roots LoadRoots(const std::string& certFile, const std::string& certDir);
// LoadRoots of SSL_CERT_FILE and SSL_CERT_DIR as the environment has them
// (unset and empty alike).
Roots RootsFromEnvironment();

// For CURLOPT_SSL_CTX_FUNCTION, with a `const Roots*` as its data: adds the
// directories' search, the subjectAltName rule and the handshake observer to
// a new TLS context (OpenSSL's SSL_CTX). Keeps no state.
CURLcode PrepareContext(CURL* curl, void* sslContext, void* user);

// The handshakes libcurl runs on this thread while an Observe is alive.
struct Handshake {
  std::optional<std::chrono::steady_clock::time_point> started;
  bool done = false;
};

class Observe {
 public:
  explicit Observe(Handshake& into);
  ~Observe();
  Observe(const Observe&) = delete;
  Observe& operator=(const Observe&) = delete;

 private:
  Handshake* previous_;
};

}  // namespace agent::emit::tls
