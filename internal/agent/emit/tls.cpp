#include "internal/agent/emit/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace agent::emit::tls {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A certificate names its host in subjectAltName (DNS names or addresses).
// Falling back to the subject's common name, as libcurl still does when
// there is none, is what current TLS clients refuse.
bool NamesItsHost(X509* leaf) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Runs OpenSSL's own chain verification, then the rule above on the leaf.
int VerifyChain(X509_STORE_CTX* store, void*) {
  // The hashed lookup leaves the errors of the files it read on the queue
  // (a hashed file with no certificate in it), where libcurl would take
  // them for the failure; the verification's own result is in `store`.
  ERR_set_mark();
  const int verified = X509_verify_cert(store);
  ERR_pop_to_mark();
  if (verified <= 0) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && NamesItsHost(leaf)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// OpenSSL's default paths, which its own clients on the host (openssl
// verify, Python's ssl) use, add a store to the hashed lookup, searched for
// an issuer the hashed lookup does not find. What that store is depends on
// the OpenSSL: 3.0 takes SSL_CERT_DIR (or the system's directory) as one
// path for its "file:" loader, which reads <hash>.N whatever N is; 3.5
// searches no directory there. So the store is asked for by OpenSSL's own
// default, never named here. Both in the same order as there.
void SearchDirectoriesAsOpenSSL(X509_STORE* store, const std::string& dirs) {
  if (X509_LOOKUP* hashed = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    (void)X509_LOOKUP_add_dir(hashed, dirs.c_str(), X509_FILETYPE_PEM);
  }
  if (X509_LOOKUP* stored = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
    (void)X509_LOOKUP_add_store_ex(stored, nullptr, nullptr, nullptr);
  }
  ERR_clear_error();  // no memory: the verification will say
}

PathStamp Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return PathStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

const char* LibcurlDefaultCAFile() {
  const char* file = curl_version_info(CURLVERSION_NOW)->cainfo;
  return file != nullptr ? file : "";
}

thread_local Handshake* gObserved = nullptr;

void OnInfo(const SSL*, int where, int) {
  Handshake* h = gObserved;
  if (h == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !h->started) {
    h->started = std::chrono::steady_clock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) h->done = true;
}

}  // namespace

Roots LoadRoots(const std::string& certFile, const std::string& certDir) {
  Roots roots;
  roots.dirs = certDir.empty() ? X509_get_default_cert_dir() : certDir;
  if (certFile.empty()) {
    roots.file = LibcurlDefaultCAFile();
    return roots;
  }
  roots.kind = IsFile(certFile) ? Roots::File::Named : Roots::File::None;
  if (roots.kind == Roots::File::Named) roots.file = certFile;
  return roots;
}

Roots RootsFromEnvironment() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  return LoadRoots(file != nullptr ? file : "", dir != nullptr ? dir : "");
}

bool PathStamp::operator==(const PathStamp& other) const {
  return present == other.present && device == other.device && inode == other.inode &&
         size == other.size && SameTime(modified, other.modified) &&
         SameTime(changed, other.changed);
}

std::vector<PathStamp> StampRoots(const Roots& roots) {
  std::vector<PathStamp> stamps;
  if (!roots.file.empty()) stamps.push_back(Stamp(roots.file));
  std::string_view dirs = roots.dirs;
  while (!dirs.empty()) {
    const std::size_t end = std::min(dirs.find(':'), dirs.size());
    if (end > 0) stamps.push_back(Stamp(std::string(dirs.substr(0, end))));
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  return stamps;
}

Trust::Trust(Roots roots) : roots_(std::move(roots)) {}

Trust::~Trust() { X509_STORE_free(store_); }

X509_STORE* Trust::ForNewConnection() {
  if (!built_) {
    stamps_ = StampRoots(roots_);
    Build();
    return store_;
  }
  (void)Renew();
  return store_;
}

bool Trust::Renew() {
  if (!built_) return false;
  std::vector<PathStamp> stamps = StampRoots(roots_);
  if (stamps == stamps_) return false;
  // Stamped before reading: a file that changes while it is read is read
  // again at the next look.
  stamps_ = std::move(stamps);
  Build();
  return true;
}

// As libcurl loads a CA file (SSL_CTX_load_verify_file) and refuses every
// connection when that fails; the directories are only searched later.
void Trust::Build() {
  if (built_) ++generation_;
  built_ = true;
  X509_STORE_free(std::exchange(store_, nullptr));
  failure_.clear();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    failure_ = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return;
  }
  if (!roots_.file.empty() && X509_STORE_load_file(store, roots_.file.c_str()) != 1) {
    ERR_clear_error();
    X509_STORE_free(store);
    failure_ = "error setting certificate file: " + roots_.file;
    return;
  }
  SearchDirectoriesAsOpenSSL(store, roots_.dirs);
  store_ = store;
}

CURLcode PrepareContext(CURL*, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (auto* setup = static_cast<ContextSetup*>(user); setup != nullptr && setup->trust != nullptr) {
    X509_STORE* store = setup->trust->ForNewConnection();
    if (store == nullptr) {
      setup->failed = true;
      return CURLE_SSL_CACERT_BADFILE;
    }
    if (setup->trust->Generation() != setup->sessionsOf) {
      setup->stale = true;
      return CURLE_SSL_CONNECT_ERROR;
    }
    // libcurl sets its verification flags (partial chains, trusted first)
    // on the context's store: 8.x before this callback, on the store it
    // made, which the shared one replaces, so the context takes them over
    // (each verification reads them there too); 7.88 after it, on the
    // shared store itself.
    const X509_STORE* theirs = SSL_CTX_get_cert_store(ctx);
    const unsigned long flags =
        theirs != nullptr ? X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(theirs)) : 0;
    if (X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), flags) != 1) {
      return CURLE_OUT_OF_MEMORY;
    }
    SSL_CTX_set1_cert_store(ctx, store);
  }
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyChain, nullptr);
  SSL_CTX_set_info_callback(ctx, &OnInfo);
  return CURLE_OK;
}

Observe::Observe(Handshake& into) : previous_(std::exchange(gObserved, &into)) {}

Observe::~Observe() { gObserved = previous_; }

}  // namespace agent::emit::tls
