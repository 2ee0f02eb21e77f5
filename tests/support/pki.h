#pragma once
// Certificates made at test time for the TLS side of the loopback server:
// a throw-away authority and a server certificate it signed, and the
// helpers that present them to OpenSSL as a client would find them.
// Thread safety: every function may run on several threads at once.

#include <string>
#include <vector>

namespace agent::testing {

// A throw-away certificate authority and one server certificate it signed.
struct TestPKI {
  // The PEM of the authority's certificate, to trust through SSL_CERT_FILE.
  std::string caPEM;
  // The server certificate, maybe followed by the intermediates it
  // presents, and its key.
  std::string certPEM;
  std::string keyPEM;
};

// Makes a new authority and a server certificate for `names`, each either
// "IP:a.b.c.d" or "DNS:name" (none: no subjectAltName at all), with
// `commonName` as the subject's CN when it is given. The authority is named
// `authorityName` when it is given (two authorities of one name, as a
// renewed root and the one it replaces), or a name of its own. Throws
// std::runtime_error when OpenSSL fails.
TestPKI MakeTestPKI(const std::vector<std::string>& names, const std::string& commonName = "",
                    const std::string& authorityName = "");

// The file name OpenSSL's hashed-directory lookup reads for the issuer
// named like this certificate's subject, without the ".N": eight lower-case
// hex digits.
std::string SubjectHash(const std::string& certPEM);

// The public key pin of the first certificate in `certPEM`, as curl takes
// it: "sha256//" and the base64 of the SHA-256 digest of the DER of its
// SubjectPublicKeyInfo.
std::string PublicKeyPin(const std::string& certPEM);

// `certPEM` as a TRUSTED CERTIFICATE block carrying trust settings, as
// `openssl x509 -trustout` writes it: the purpose `trust` (such as
// "serverAuth") added to those it is trusted for and `reject` to those it
// is refused for, each when given.
std::string TrustedForm(const std::string& certPEM, const char* trust, const char* reject);

// `count` self-signed authorities of distinct names (one key between them:
// made by the thousand, quickly), as PEM.
std::vector<std::string> MakeAuthorities(int count);

// The judge of what a client may trust: whether the host's `openssl verify
// -purpose sslserver`, in this process's environment (SSL_CERT_FILE,
// SSL_CERT_DIR), accepts `served`'s server certificate for 127.0.0.1.
bool OpenSSLVerifies(const TestPKI& served);

}  // namespace agent::testing
