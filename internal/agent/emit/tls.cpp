#include "internal/agent/emit/tls.h"

#include <dirent.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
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

using Digest = std::array<unsigned char, 32>;  // SHA-256

Digest DigestOf(const unsigned char* der, std::size_t size) {
  Digest out{};
  if (EVP_Digest(der, size, out.data(), nullptr, EVP_sha256(), nullptr) != 1) ERR_clear_error();
  return out;
}

// A root as the hashed lookup sees it: the hash of its subject names the
// files the lookup reads for that issuer; the digest tells copies apart.
struct Found {
  unsigned long hash = 0;
  Digest digest{};
  auto operator<=>(const Found&) const = default;
};

// What one file holds, in the order written.
struct Contents {
  // The lookup goes past the file to the next suffix only when the file
  // reads to its end and holds a certificate.
  bool loads = false;
  struct Cert {
    Found found;
    bool lookupReads;  // a block under a label the lookup does not read is reached by no name
  };
  std::vector<Cert> certs;
};

// One element of DER: where it begins, its contents, its end.
struct Element {
  int tag = 0;
  int cls = 0;
  const unsigned char* begin = nullptr;
  const unsigned char* contents = nullptr;
  const unsigned char* end = nullptr;
};

// The element at `p`, within `end`; none when malformed or of indefinite
// length, which DER never is.
std::optional<Element> ReadElement(const unsigned char* p, const unsigned char* end) {
  Element e;
  e.begin = p;
  long length = 0;
  const int flags = ASN1_get_object(&p, &length, &e.tag, &e.cls, end - p);
  if ((flags & 0x80) != 0 || (flags & 0x01) != 0) return std::nullopt;
  e.contents = p;
  e.end = p + length;
  return e;
}

bool IsSequence(const Element& e) { return e.cls == V_ASN1_UNIVERSAL && e.tag == V_ASN1_SEQUENCE; }

// The subject's hash and the digest of the certificate whose DER starts at
// `der`, read without decoding the whole certificate (its key above all):
// the lookup needs nothing else, and a system directory holds hundreds.
std::optional<Found> Identify(const unsigned char* der, long size) {
  const auto cert = ReadElement(der, der + size);
  if (!cert || !IsSequence(*cert)) return std::nullopt;
  const auto tbs = ReadElement(cert->contents, cert->end);
  if (!tbs || !IsSequence(*tbs)) return std::nullopt;
  auto field = ReadElement(tbs->contents, tbs->end);
  if (field && field->cls == V_ASN1_CONTEXT_SPECIFIC && field->tag == 0) {  // the version
    field = ReadElement(field->end, tbs->end);
  }
  // Past the serial number, the signature algorithm, the issuer and the
  // validity lies the subject.
  for (int i = 0; i < 4 && field; ++i) field = ReadElement(field->end, tbs->end);
  if (!field || !IsSequence(*field)) return std::nullopt;
  const unsigned char* p = field->begin;
  X509_NAME* subject = d2i_X509_NAME(nullptr, &p, field->end - field->begin);
  if (subject == nullptr) return std::nullopt;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
  X509_NAME_free(subject);
  if (ok != 1) return std::nullopt;
  return Found{hash, DigestOf(cert->begin, static_cast<std::size_t>(cert->end - cert->begin))};
}

// The labels of certificates we read, as PEM_read_bio_X509 does; the
// lookup reads the first alone.
bool LookupReads(const char* label) { return std::string_view(label) == PEM_STRING_X509; }
bool IsCertificate(const char* label) {
  return LookupReads(label) || std::string_view(label) == PEM_STRING_X509_OLD;
}

// Calls `each(label, der, size)` for every PEM block of the file; false
// when the file cannot be read or a block is malformed (what comes before
// it has been passed on).
template <typename Each>
bool ForEachBlock(const std::string& path, Each&& each) {
  const auto content = platform::ReadFile(path, kLargestCertFile);
  if (!content) return false;
  BIO* bio = BIO_new_mem_buf(content->data(), static_cast<int>(content->size()));
  if (bio == nullptr) return false;
  bool clean = true;
  for (;;) {
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long size = 0;
    if (PEM_read_bio(bio, &label, &header, &der, &size) != 1) {
      clean = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      break;
    }
    each(label, der, size);
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  return clean;
}

Contents ReadContents(const std::string& path) {
  Contents out;
  bool certificate = false;
  bool decoded = true;
  const bool clean =
      ForEachBlock(path, [&](const char* label, const unsigned char* der, long size) {
        if (!IsCertificate(label)) return;
        const bool lookupReads = LookupReads(label);
        const auto found = Identify(der, size);
        if (!found) {
          decoded = false;
          return;
        }
        certificate = certificate || lookupReads;
        out.certs.push_back({*found, lookupReads});
      });
  out.loads = clean && decoded && certificate;
  return out;
}

// A name of the form the lookup reads: eight lower-case hex digits of a
// subject's hash, a dot and a suffix counted from 0.
std::optional<std::pair<unsigned long, int>> ParseHashedName(std::string_view name) {
  constexpr std::size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return std::nullopt;
  const std::string_view hex = name.substr(0, kHashDigits);
  const std::string_view suffix = name.substr(kHashDigits + 1);
  const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(hex.begin(), hex.end(), lowerHex) || (suffix.size() > 1 && suffix[0] == '0')) {
    return std::nullopt;
  }
  unsigned long hash = 0;
  int n = 0;
  const auto h = std::from_chars(hex.data(), hex.data() + hex.size(), hash, 16);
  const auto s = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
  if (h.ptr != hex.data() + hex.size() || s.ec != std::errc() ||
      s.ptr != suffix.data() + suffix.size()) {
    return std::nullopt;
  }
  return std::pair{hash, n};
}

// What the directories hold, once read.
struct Reading {
  std::vector<X509*> held;     // what the lookup cannot reach, each once
  std::vector<Found> reached;  // what it can, sorted
};

// Decodes and keeps every certificate of the file that is neither reached
// by the lookup nor kept already.
void HoldUnreached(const std::string& path, const std::vector<Digest>& reached,
                   std::vector<Digest>& kept, std::vector<X509*>& held) {
  // A file that breaks off gives what it held before the break, as for the
  // lookup.
  (void)ForEachBlock(path, [&](const char* label, const unsigned char* der, long size) {
    if (!IsCertificate(label)) return;
    const auto cert = ReadElement(der, der + size);
    if (!cert) return;
    const Digest digest = DigestOf(cert->begin, static_cast<std::size_t>(cert->end - cert->begin));
    if (std::binary_search(reached.begin(), reached.end(), digest) ||
        std::find(kept.begin(), kept.end(), digest) != kept.end()) {
      return;
    }
    const unsigned char* p = der;
    if (X509* x = d2i_X509(nullptr, &p, size)) {
      kept.push_back(digest);
      held.push_back(x);
    }
  });
}

// Which certificates of the directories the hashed lookup reaches, and the
// rest, decoded. For an issuer of hash H the lookup reads, in the first
// directory of the list that has a file H.0, the files H.0, H.1, ... up to
// the first that is missing or reads no certificate; a certificate there
// under its own subject's hash is reached. Where in doubt a certificate is
// held: that costs memory, never a root. Each file is read once however
// many names (links) it has, and a file with no hashed name only after
// those with one, to be dropped where the lookup reaches its copies (the
// system's bundle beside its hashed files).
Reading ReadDirectories(const std::vector<std::string>& dirs) {
  using HashedName = std::tuple<std::size_t, unsigned long, int>;  // directory, hash, suffix
  struct File {
    std::string path;
    std::vector<HashedName> hashedNames;
    Contents contents;
  };
  std::vector<File> files;
  std::map<std::pair<dev_t, ino_t>, std::size_t> byInode;
  std::map<HashedName, std::size_t> byHashedName;
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    for (const auto& name : Entries(dirs[d])) {
      std::string path = dirs[d] + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto [at, added] = byInode.emplace(std::pair{st.st_dev, st.st_ino}, files.size());
      if (added) files.push_back(File{std::move(path), {}, {}});
      if (const auto hashed = ParseHashedName(name)) {
        const std::tuple key{d, hashed->first, hashed->second};
        files[at->second].hashedNames.push_back(key);
        byHashedName.emplace(key, at->second);
      }
    }
  }
  const auto loads = [&](std::size_t d, unsigned long hash, int suffix) {
    const auto it = byHashedName.find({d, hash, suffix});
    return it != byHashedName.end() && files[it->second].contents.loads;
  };
  const auto reachedAs = [&](const Found& cert, const HashedName& name) {
    const auto [d, hash, suffix] = name;
    if (hash != cert.hash) return false;
    for (std::size_t earlier = 0; earlier < d; ++earlier) {
      if (byHashedName.contains({earlier, hash, 0})) return false;
    }
    for (int n = 0; n <= suffix; ++n) {
      if (!loads(d, hash, n)) return false;
    }
    return true;
  };

  for (auto& f : files) {
    if (!f.hashedNames.empty()) f.contents = ReadContents(f.path);
  }
  Reading out;
  std::vector<bool> partly(files.size(), false);  // holds a certificate not reached
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    partly[i] = f.hashedNames.empty() || !f.contents.loads;
    for (const auto& [cert, lookupReads] : f.contents.certs) {
      const bool reached =
          lookupReads && std::any_of(f.hashedNames.begin(), f.hashedNames.end(),
                                     [&](const HashedName& n) { return reachedAs(cert, n); });
      if (reached) {
        out.reached.push_back(cert);
      } else {
        partly[i] = true;
      }
    }
  }
  std::sort(out.reached.begin(), out.reached.end());
  out.reached.erase(std::unique(out.reached.begin(), out.reached.end()), out.reached.end());

  std::vector<Digest> reached;
  for (const auto& r : out.reached) reached.push_back(r.digest);
  std::sort(reached.begin(), reached.end());
  std::vector<Digest> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (partly[i]) HoldUnreached(files[i].path, reached, kept, out.held);
  }
  return out;
}

// The lookup is asked only for issuers whose name no root in the store
// has: a root the store holds (from SSL_CERT_FILE, or held here) hides
// every root of the same name in the directories, such as a renewed root
// beside the one it replaces. So those are read into the store, through
// the lookup, the first time the store verifies a chain.
void ReadHiddenRoots(X509_STORE* store, const std::vector<Found>& reached) {
  STACK_OF(X509)* roots = X509_STORE_get1_all_certs(store);
  if (roots == nullptr) return;
  std::vector<std::pair<X509*, unsigned long>> named;  // roots whose hash the directories share
  std::vector<Found> present;
  for (int i = 0; i < sk_X509_num(roots); ++i) {
    X509* root = sk_X509_value(roots, i);
    int ok = 0;
    const unsigned long hash =
        X509_NAME_hash_ex(X509_get_subject_name(root), nullptr, nullptr, &ok);
    const auto same =
        std::equal_range(reached.begin(), reached.end(), Found{hash, {}},
                         [](const Found& a, const Found& b) { return a.hash < b.hash; });
    if (ok != 1 || same.first == same.second) continue;
    Found f{hash, {}};
    unsigned int size = 0;
    if (X509_digest(root, EVP_sha256(), f.digest.data(), &size) != 1) continue;
    present.push_back(f);
    named.emplace_back(root, hash);
  }
  std::sort(present.begin(), present.end());
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  for (const auto& [root, hash] : named) {
    const auto same =
        std::equal_range(reached.begin(), reached.end(), Found{hash, {}},
                         [](const Found& a, const Found& b) { return a.hash < b.hash; });
    const bool hidden = std::any_of(same.first, same.second, [&](const Found& f) {
      return !std::binary_search(present.begin(), present.end(), f);
    });
    if (!hidden || lookup == nullptr) continue;
    X509_OBJECT* found = X509_OBJECT_new();
    if (found == nullptr) break;
    (void)X509_LOOKUP_by_subject(lookup, X509_LU_X509, X509_get_subject_name(root), found);
    X509_OBJECT_free(found);
  }
  sk_X509_pop_free(roots, X509_free);
}

int StoreMark() {
  static const int kIndex = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

}  // namespace

// Read on first use, when libcurl sets up its first TLS context, which a
// client that posts over plain HTTP never does.
class Roots::Directories {
 public:
  explicit Directories(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~Directories() {
    for (X509* cert : reading_.held) X509_free(cert);
  }
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;

  const std::vector<std::string>& Paths() const { return paths_; }
  const std::vector<X509*>& Held() const { return Read().held; }
  // Sorted.
  const std::vector<Found>& Reached() const { return Read().reached; }
  bool Empty() const { return Held().empty() && Reached().empty(); }

 private:
  const Reading& Read() const {
    std::call_once(read_, [this] { reading_ = ReadDirectories(paths_); });
    return reading_;
  }
  const std::vector<std::string> paths_;
  mutable std::once_flag read_;
  mutable Reading reading_;
};

namespace {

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
// `user` is the directories of SSL_CERT_DIR, or null.
int VerifyChain(X509_STORE_CTX* store, void* user) {
  // The lookup leaves the errors of the files it read on the queue (a
  // hashed file with no certificate in it), where libcurl would take them
  // for the failure; the verification's own result is in `store`.
  ERR_set_mark();
  if (const auto* dirs = static_cast<const Roots::Directories*>(user)) {
    // libcurl fills the store after the context is prepared, and may hand
    // a later connection the store of an earlier one: the roots it holds
    // are known only here.
    X509_STORE* roots = X509_STORE_CTX_get0_store(store);
    if (roots != nullptr && X509_STORE_get_ex_data(roots, StoreMark()) != dirs) {
      ReadHiddenRoots(roots, dirs->Reached());
      X509_STORE_set_ex_data(roots, StoreMark(), const_cast<Roots::Directories*>(dirs));
    }
  }
  const int verified = X509_verify_cert(store);
  ERR_pop_to_mark();
  if (verified <= 0) return 0;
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

Roots LoadRoots(const std::string& certFile, const std::string& certDir) {
  Roots roots;
  if (!certDir.empty()) {
    roots.dirSet = true;
    roots.dirs = std::make_shared<const Roots::Directories>(SplitList(certDir));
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
    const bool dirRoots = roots.dirs && !roots.dirs->Empty();
    roots.kind = dirRoots ? Roots::File::None : Roots::File::Missing;
  }
  return roots;
}

CURLcode PrepareContext(CURL*, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  const auto* roots = static_cast<const Roots*>(user);
  const Roots::Directories* dirs = roots != nullptr ? roots->dirs.get() : nullptr;
  if (dirs != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
      for (const auto& dir : dirs->Paths()) {
        (void)X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
      }
    }
    for (X509* cert : dirs->Held()) (void)X509_STORE_add_cert(store, cert);
    ERR_clear_error();  // a root added twice, or no memory: the verification will say
  }
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyChain, const_cast<Roots::Directories*>(dirs));
  SSL_CTX_set_info_callback(ctx, &OnInfo);
  return CURLE_OK;
}

Observe::Observe(Handshake& into) : previous_(std::exchange(gObserved, &into)) {}

Observe::~Observe() { gObserved = previous_; }

}  // namespace agent::emit::tls
