/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM
 * strings. A certificate goes through fixed steps: MakeCert fills in the fields, AddExtension adds
 * to them, X509_sign seals the result and PemOf writes it out. The helpers that take PEM parse its
 * first certificate back and derive a pin, a hash or a trusted form from it. OpenSSL failures
 * surface as std::runtime_error through Check and Owned. The only state kept between calls is a
 * few atomic counters, which keep serials and generated names distinct across threads.
 */
#include "tests/support/pki.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace agent::testing {

namespace {

// --- certificates -----------------------------------------------------------

template <typename T, void (*free)(T*)>
struct Owned {
  T* p;
  // A null is refused here, so `p` can be used without a check. This also covers parsing: PEM text
  // with no readable certificate in it throws from here.
  explicit Owned(T* raw) : p(raw) {
    if (p == nullptr) throw std::runtime_error("openssl allocation failed");
  }
  ~Owned() { free(p); }
  // A copy would free the same object twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

// OpenSSL reports failure as 0 or a negative number, so this takes its status codes, lengths and
// plain bools alike.
void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(std::string("openssl: ") + what);
}

// `value` is in the syntax of OpenSSL's configuration files, where a leading "critical," sets the
// critical flag. The context supplies what the value refers to: "hash" reads the subject's public
// key, "keyid" the issuer's key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end for -1, so ours is still to be freed.
  Check(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `key` named `cn`, issued by `issuer` (by
// itself when `issuer` is null).
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  // Starts at the clock and is incremented before use, so two certificates of one process do not
  // share a serial, even under issuers of the same name.
  static std::atomic<long> serial{std::time(nullptr)};
  X509* cert = X509_new();
  Check(cert != nullptr, "new certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(cert, 2), "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial), "serial");
  // Valid from an hour ago until 24 hours from now, which leaves room for a clock slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), long{24} * 3600);
  Check(X509_set_pubkey(cert, key), "public key");
  // This points into the certificate, so adding the entry edits it in place and there is nothing
  // to free.
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "subject");
  // Has to follow the CN: a self-issued certificate copies its own subject, which would still be
  // empty before.
  Check(X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name),
        "issuer");
  return cert;
}

std::string PemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.p, cert), "write certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.p, &data);
  // The bytes belong to the BIO, which is freed on return, hence the copy.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string PemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, so the server loads it with no passphrase.
  Check(PEM_write_bio_PrivateKey(bio.p, key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.p, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

TestPKI MakeTestPKI(const std::vector<std::string>& names, const std::string& commonName,
                    const std::string& authorityName) {
  static std::atomic<int> count{0};
  // The process id and a counter, such as "4242-1", keep default names apart between calls and
  // between test processes running together.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++count);
  Key caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert ca(
      MakeCert(caKey.p, authorityName.empty() ? "test authority " + tag : authorityName, nullptr));
  AddExtension(ca.p, ca.p, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.p, ca.p, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be there before the server certificate is made: its authority key identifier is copied
  // from this one.
  AddExtension(ca.p, ca.p, NID_subject_key_identifier, "hash");
  // Signed after the last extension, since the signature covers them all.
  Check(X509_sign(ca.p, caKey.p, EVP_sha256()), "sign authority");

  Key serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert server(MakeCert(serverKey.p, commonName.empty() ? "test server " + tag : commonName, ca.p));
  AddExtension(server.p, ca.p, NID_basic_constraints, "CA:FALSE");
  AddExtension(server.p, ca.p, NID_key_usage, "critical,digitalSignature");
  AddExtension(server.p, ca.p, NID_ext_key_usage, "serverAuth");
  // "always" makes a missing identifier an error. It lets a verifier tell apart two authorities
  // that share a name.
  AddExtension(server.p, ca.p, NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) AddExtension(server.p, ca.p, NID_subject_alt_name, Join(names));
  // The authority's key signs here; the server's own key only appears in the certificate as its
  // public half.
  Check(X509_sign(server.p, caKey.p, EVP_sha256()), "sign server");
  return TestPKI{PemOf(ca.p), PemOf(server.p), PemOf(serverKey.p)};
}

std::string PublicKeyPin(const std::string& certPEM) {
  Bio in(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  Cert cert(PEM_read_bio_X509(in.p, nullptr, nullptr, nullptr));
  unsigned char* der = nullptr;
  // With `der` null OpenSSL allocates the buffer itself, so it is released with OPENSSL_free,
  // before the digest's result is checked and may throw.
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert.p), &der);
  Check(length, "public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const int hashed =
      EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  Check(hashed, "digest");
  // For 32 digest bytes this is 4 * 11 + 1 = 45: 44 characters and the NUL that EVP_EncodeBlock
  // appends, which the resize then drops.
  std::string base64(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(size));
  base64.resize(static_cast<std::size_t>(written));
  return "sha256//" + base64;
}

std::string SubjectHash(const std::string& certPEM) {
  Bio bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  Cert cert(PEM_read_bio_X509(bio.p, nullptr, nullptr, nullptr));
  char name[16];
  // Padded with zeros, since the file name has a fixed width: a hash of 0x1a2b3c gives "001a2b3c".
  std::snprintf(name, sizeof name, "%08lx",
                X509_NAME_hash_ex(X509_get_subject_name(cert.p), nullptr, nullptr, nullptr));
  return name;
}

std::string TrustedForm(const std::string& certPEM, const char* trust, const char* reject) {
  Bio in(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  Cert cert(PEM_read_bio_X509(in.p, nullptr, nullptr, nullptr));
  for (const auto& [purpose, add] :
       {std::pair{trust, &X509_add1_trust_object}, std::pair{reject, &X509_add1_reject_object}}) {
    if (purpose == nullptr) continue;
    ASN1_OBJECT* object = OBJ_txt2obj(purpose, 0);
    Check(object != nullptr, "purpose");
    // The add1 calls keep a copy of the object, so it is freed before the check can throw.
    const int added = add(cert.p, object);
    ASN1_OBJECT_free(object);
    Check(added, "trust setting");
  }
  Bio out(BIO_new(BIO_s_mem()));
  // The plain X509 writer would leave the trust settings out. They sit beside the signed
  // certificate, so its signature still holds.
  Check(PEM_write_bio_X509_AUX(out.p, cert.p), "write trusted certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.p, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::vector<std::string> MakeAuthorities(int count) {
  // Counts across calls: asking for 2 and then 1 gives names ending in -1, -2 and -3.
  static std::atomic<int> made{0};
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    Cert ca(MakeCert(key.p,
                     "bulk authority " + std::to_string(getpid()) + "-" + std::to_string(++made),
                     nullptr));
    AddExtension(ca.p, ca.p, NID_basic_constraints, "critical,CA:TRUE");
    Check(X509_sign(ca.p, key.p, EVP_sha256()), "sign authority");
    out.push_back(PemOf(ca.p));
  }
  return out;
}

bool OpenSSLVerifies(const TestPKI& served) {
  // A writable array, because mkstemp puts the name it chose in place of the X's.
  char path[] = "/tmp/agent-leaf-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  const bool written = ::write(fd, served.certPEM.data(), served.certPEM.size()) ==
                       static_cast<ssize_t>(served.certPEM.size());
  ::close(fd);
  if (!written) throw std::runtime_error("write leaf");
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"openssl",    "verify",    "-purpose", "sslserver",
                                   "-verify_ip", "127.0.0.1", path};
  std::vector<char*> argv;
  // These pointers reach into `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Passing `environ` hands the child this process's SSL_CERT_FILE and SSL_CERT_DIR as they are
  // now, with any ScopedEnv change in force.
  const int spawned = posix_spawnp(&pid, "openssl", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  // Waits only if a child was started. The file is removed before the throw below, so it does not
  // stay behind.
  const bool waited = spawned == 0 && ::waitpid(pid, &status, 0) == pid;
  ::unlink(path);
  if (!waited) throw std::runtime_error("openssl verify could not be run");
  // A child killed by a signal counts as a refusal, not as an error.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace agent::testing
