#include "internal/agent/emit/tls.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/os/file.h"

namespace agent::emit::tls {

namespace {

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto colon = list.find(':');
    if (colon != 0) out.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in one directory, sorted so that the roots come in one order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Far above any bundle of roots (the system's is a few hundred KiB).
constexpr std::size_t kLargestCertFile = std::size_t{16} << 20;

// Whether a certificate was not read before, by its SHA-256 digest. A
// directory often holds a bundle beside the files it was made of.
bool FirstSeen(X509* cert, std::set<std::string>& digests) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), md, &size) != 1) return true;
  return digests.emplace(reinterpret_cast<const char*>(md), size).second;
}

// Every PEM certificate of every file in the directories, each file once
// however many names (hashed links) it has and each certificate once
// however many files hold it. Files without certificates (revocation
// lists, notes) add nothing.
std::vector<X509*> CertificatesIn(const std::vector<std::string>& dirs) {
  std::vector<X509*> certs;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::set<std::string> digests;
  for (const auto& dir : dirs) {
    for (const auto& name : Entries(dir)) {
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
      auto content = platform::ReadFile(path, kLargestCertFile);
      if (!content) continue;
      BIO* bio = BIO_new_mem_buf(content->data(), static_cast<int>(content->size()));
      if (bio == nullptr) continue;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (FirstSeen(cert, digests)) {
          certs.push_back(cert);
        } else {
          X509_free(cert);
        }
      }
      BIO_free(bio);
      ERR_clear_error();  // the end of the file reads as an error
    }
  }
  return certs;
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
  if (X509_verify_cert(store) <= 0) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && NamesItsHost(leaf)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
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

// Read on first use, when libcurl sets up its first TLS context: parsed,
// the roots of a system directory take about a megabyte, which a client
// that posts over plain HTTP never needs.
class Roots::Certs {
 public:
  explicit Certs(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
  ~Certs() {
    for (X509* cert : list_) X509_free(cert);
  }
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
  const std::vector<X509*>& List() const {
    std::call_once(loaded_, [this] { list_ = CertificatesIn(dirs_); });
    return list_;
  }

 private:
  const std::vector<std::string> dirs_;
  mutable std::once_flag loaded_;
  mutable std::vector<X509*> list_;
};

Roots LoadRoots(const std::string& certFile, const std::string& certDir) {
  Roots roots;
  if (!certDir.empty()) {
    roots.dirSet = true;
    roots.certs = std::make_shared<const Roots::Certs>(SplitList(certDir));
  }
  if (certFile.empty()) return roots;
  roots.file = certFile;
  if (IsFile(certFile)) {
    roots.kind = Roots::File::Named;
  } else {
    // As OpenSSL does with these variables: a missing file gives no roots;
    // those of the directories still count. With none at all, naming the
    // file lets the failure say which one is missing (so here the
    // directories are read at once).
    const bool dirRoots = roots.certs && !roots.certs->List().empty();
    roots.kind = dirRoots ? Roots::File::None : Roots::File::Missing;
  }
  return roots;
}

CURLcode PrepareContext(CURL*, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  const auto* roots = static_cast<const Roots*>(user);
  if (roots != nullptr && roots->certs) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* cert : roots->certs->List()) {
      if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // already there
    }
  }
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyChain, nullptr);
  SSL_CTX_set_info_callback(ctx, &OnInfo);
  return CURLE_OK;
}

Observe::Observe(Handshake& into) : previous_(std::exchange(gObserved, &into)) {}

Observe::~Observe() { gObserved = previous_; }

}  // namespace agent::emit::tls
