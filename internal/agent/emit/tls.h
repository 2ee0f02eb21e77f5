#pragma once
// What the client adds to libcurl's TLS: the trust roots as an operator
// names them in the environment, the rule that a server certificate names
// its host in subjectAltName, and a view of when a handshake starts and ends
// (libcurl has no time limit of its own for the handshake).

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct x509_st;

namespace agent::emit::tls {

// The trust roots, settled once from SSL_CERT_FILE and SSL_CERT_DIR.
// Thread safety: const after LoadRoots and safe to share; the directories
// are read once, by whichever thread first prepares a TLS context.
struct Roots {
  enum class File {
    System,   // the system's bundle (SSL_CERT_FILE unset)
    Named,    // `file`, which exists
    None,     // SSL_CERT_FILE names a missing file, and the directories have roots
    Missing,  // SSL_CERT_FILE names a missing file, and nothing else gives roots
  };
  File kind = File::System;
  std::string file;
  // SSL_CERT_DIR was set: its directories stand in for the system's
  // certificate directory (see LoadRoots), read when the first TLS context
  // is set up.
  bool dirSet = false;
  class Directories;
  std::shared_ptr<const Directories> dirs;
};

// SSL_CERT_DIR is a colon-separated list of directories; every regular file
// in them (under a hashed name or any other) that holds PEM certificates
// adds them. Missing or unreadable entries are left out. Each directory is
// given to OpenSSL's hashed lookup, which reads the <subject-hash>.N files
// of an issuer when a verification needs it; only the certificates that
// lookup cannot reach (those under other names, with no copy it reaches)
// are held in memory, for as long as the client lives.
Roots LoadRoots(const std::string& certFile, const std::string& certDir);

// For CURLOPT_SSL_CTX_FUNCTION, with a `const Roots*` as its data: adds the
// directories' lookup and held roots, the subjectAltName rule and the
// handshake observer to a new TLS context (OpenSSL's SSL_CTX). The store a
// context verifies with may gain roots read through the lookup; one store
// is used by one transfer at a time (the client's lock).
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
