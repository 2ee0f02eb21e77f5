#pragma once
// What the client adds to libcurl's TLS: the rule that a server certificate
// names its host in subjectAltName, and a view of when a handshake starts and
// ends (libcurl has no time limit of its own for the handshake). The trust
// roots are OpenSSL's own, read as the environment names them, into one
// store kept for every connection.

#include <curl/curl.h>
#include <openssl/types.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace agent::emit::tls {

// The trust roots, settled once from SSL_CERT_FILE and SSL_CERT_DIR: a CA
// file and a list of directories, read as the host's other OpenSSL clients
// read them (see Trust).
struct Roots {
  enum class File {
    System,  // SSL_CERT_FILE unset: the system's bundle, libcurl's default
    Named,   // `file`, which exists
    None,    // SSL_CERT_FILE names a missing file: no CA file at all
  };
  File kind = File::System;
  // The CA file loaded: SSL_CERT_FILE, or for File::System libcurl's default
  // (empty when it has none); empty for File::None.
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

// What stat(2) says of one trust path, followed through links: its
// identity, size and times, or that it is missing. A directory's own times
// change when an entry is added, removed or renamed in it, not when a file
// in it is rewritten in place.
struct PathStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const PathStamp& other) const;
};
// The CA file's stamp, then each directory's of the list, in list order
// (empty entries skipped): one stat(2) each.
std::vector<PathStamp> StampRoots(const Roots& roots);

// The trust store of every TLS connection, backend and proxy alike: the CA
// file loaded once, and the directories' lookups, in one OpenSSL store that
// each new connection shares: parsing the system's bundle costs far more
// than the rest of a connection, and libcurl parses it again at every
// connection once a CA directory is named to it. At every new connection,
// and whenever its owner asks (Renew), the files are stamped (StampRoots):
// when a stamp differs from the store's, the store is built again, so a
// changed file, or an entry added to or removed from a directory, counts
// from the next connection on. A connection already open was verified
// under the store of its day, and may be kept for an hour: the transfer
// asks once every kLookupKept, and drops its connections and sessions when
// the store was built again (see Transfer::RenewTrust). A certificate rewritten in place inside a
// directory leaves the directory's stamp as it was and is not seen until
// another change.
// Thread safety: none; its owner uses it on one thread at a time.
class Trust {
 public:
  explicit Trust(Roots roots);
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  // The store for a new connection, built when there is none yet or the
  // files changed since it was; null when the CA file cannot be loaded or
  // memory ran out. Owned here: a context takes its own reference.
  X509_STORE* ForNewConnection();
  // Once a store was built: stamps the files (one stat(2) a path, nothing
  // read) and, when they changed since, builds the store again; true then.
  // False, with nothing stamped, before the first TLS connection.
  bool Renew();
  // Counts the stores built after the first: a connection's TLS sessions
  // belong to the store they were verified against.
  unsigned Generation() const { return generation_; }
  // Why ForNewConnection gave no store, in libcurl's words for it.
  const std::string& Failure() const { return failure_; }

 private:
  void Build();

  const Roots roots_;
  X509_STORE* store_ = nullptr;
  std::vector<PathStamp> stamps_;
  bool built_ = false;
  unsigned generation_ = 0;
  std::string failure_;
};

// What PrepareContext is handed (CURLOPT_SSL_CTX_DATA): the trust, and the
// generation of it that the TLS sessions libcurl holds were verified under.
// A connection that finds a newer generation is refused in set-up, before
// libcurl resumes a session with it, and `stale` says so: its owner forgets
// every session and pooled connection and connects again.
struct ContextSetup {
  Trust* trust = nullptr;
  unsigned sessionsOf = 0;
  bool stale = false;
  bool failed = false;
};

// For CURLOPT_SSL_CTX_FUNCTION, with a `ContextSetup*` as its data: gives a
// new TLS context (OpenSSL's SSL_CTX) the shared store, holding the
// verification flags libcurl set on its own, the subjectAltName rule and the
// handshake observer.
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
