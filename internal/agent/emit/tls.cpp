#include "internal/agent/emit/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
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
// default, never named here. Both in the same order as there; libcurl adds
// CURLOPT_CAPATH to this hashed lookup rather than a second one.
void SearchDirectoriesAsOpenSSL(SSL_CTX* ctx, const std::string& dirs) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_LOOKUP* hashed = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    (void)X509_LOOKUP_add_dir(hashed, dirs.c_str(), X509_FILETYPE_PEM);
  }
  if (X509_LOOKUP* stored = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
    (void)X509_LOOKUP_add_store_ex(stored, nullptr, nullptr, nullptr);
  }
  ERR_clear_error();  // no memory: the verification will say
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
  if (certFile.empty()) return roots;
  roots.file = certFile;
  roots.kind = IsFile(certFile) ? Roots::File::Named : Roots::File::None;
  return roots;
}

Roots RootsFromEnvironment() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  return LoadRoots(file != nullptr ? file : "", dir != nullptr ? dir : "");
}

CURLcode PrepareContext(CURL*, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (const auto* roots = static_cast<const Roots*>(user)) {
    SearchDirectoriesAsOpenSSL(ctx, roots->dirs);
  }
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyChain, nullptr);
  SSL_CTX_set_info_callback(ctx, &OnInfo);
  return CURLE_OK;
}

Observe::Observe(Handshake& into) : previous_(std::exchange(gObserved, &into)) {}

Observe::~Observe() { gObserved = previous_; }

}  // namespace agent::emit::tls
