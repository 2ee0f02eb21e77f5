#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "internal/platform/base/ascii.h"
#include "tests/support/loopback.h"

namespace agent::testing {

namespace {

constexpr std::chrono::milliseconds kSlice{20};
constexpr std::size_t kMaxHead = std::size_t{64} * 1024;

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// --- certificates -----------------------------------------------------------

template <typename T, void (*free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* raw) : p(raw) {
    if (p == nullptr) throw std::runtime_error("openssl allocation failed");
  }
  ~Owned() { free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(std::string("openssl: ") + what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `key` named `cn`, issued by `issuer` (by
// itself when `issuer` is null).
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  static std::atomic<long> serial{std::time(nullptr)};
  X509* cert = X509_new();
  Check(cert != nullptr, "new certificate");
  Check(X509_set_version(cert, 2), "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial), "serial");
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), long{24} * 3600);
  Check(X509_set_pubkey(cert, key), "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "subject");
  Check(X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name),
        "issuer");
  return cert;
}

std::string PemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.p, cert), "write certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.p, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string PemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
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
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++count);
  Key caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert ca(
      MakeCert(caKey.p, authorityName.empty() ? "test authority " + tag : authorityName, nullptr));
  AddExtension(ca.p, ca.p, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.p, ca.p, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.p, ca.p, NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.p, caKey.p, EVP_sha256()), "sign authority");

  Key serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert server(MakeCert(serverKey.p, commonName.empty() ? "test server " + tag : commonName, ca.p));
  AddExtension(server.p, ca.p, NID_basic_constraints, "CA:FALSE");
  AddExtension(server.p, ca.p, NID_key_usage, "critical,digitalSignature");
  AddExtension(server.p, ca.p, NID_ext_key_usage, "serverAuth");
  AddExtension(server.p, ca.p, NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) AddExtension(server.p, ca.p, NID_subject_alt_name, Join(names));
  Check(X509_sign(server.p, caKey.p, EVP_sha256()), "sign server");
  return TestPKI{PemOf(ca.p), PemOf(server.p), PemOf(serverKey.p)};
}

std::string SubjectHash(const std::string& certPEM) {
  Bio bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  Cert cert(PEM_read_bio_X509(bio.p, nullptr, nullptr, nullptr));
  char name[16];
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
    const int added = add(cert.p, object);
    ASN1_OBJECT_free(object);
    Check(added, "trust setting");
  }
  Bio out(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509_AUX(out.p, cert.p), "write trusted certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.p, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::vector<std::string> MakeAuthorities(int count) {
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
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  const bool waited = spawned == 0 && ::waitpid(pid, &status, 0) == pid;
  ::unlink(path);
  if (!waited) throw std::runtime_error("openssl verify could not be run");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- requests ---------------------------------------------------------------

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::EqualNoCase(key, name)) return value;
  }
  return "";
}

bool HTTPRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return platform::EqualNoCase(h.first, name); });
}

// --- server -----------------------------------------------------------------

struct HTTPServer::TLS {
  SSL_CTX* ctx = nullptr;
  ~TLS() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS, on a non-blocking socket; every
// wait gives up once the server stops.
class HTTPServer::Conn {
 public:
  Conn(const HTTPServer& server, int fd, SSL_CTX* tls) : server_(server), fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
    }
  }
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The protocol agreed in the TLS handshake ("h2", "http/1.1"), if any.
  std::string_view Protocol() const {
    const unsigned char* name = nullptr;
    unsigned int len = 0;
    if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &name, &len);
    return name != nullptr ? std::string_view(reinterpret_cast<const char*>(name), len) : "";
  }

  bool Handshake() {
    if (ssl_ == nullptr) return server_.tls_ == nullptr;
    for (;;) {
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, rc))) return false;
    }
  }

  // Bytes read into `buf`; 0 when the peer closed, on error or on stop.
  std::size_t Read(char* buf, std::size_t size) {
    for (;;) {
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, buf, static_cast<int>(size));
        if (n > 0) return static_cast<std::size_t>(n);
        if (!WaitFor(SSL_get_error(ssl_, n))) return 0;
        continue;
      }
      const ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0 || (errno != EAGAIN && errno != EINTR) || !Wait(POLLIN)) return 0;
    }
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
        } else if (!WaitFor(SSL_get_error(ssl_, n))) {
          return false;
        }
        continue;
      }
      // errno tells only after a -1; a 0 is a failure of its own.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !Wait(POLLOUT)) {
        return false;
      }
    }
    return true;
  }

  // Closes with a TCP reset rather than an orderly shutdown.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

 private:
  bool WaitFor(int sslError) {
    if (sslError == SSL_ERROR_WANT_READ) return Wait(POLLIN);
    if (sslError == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT);
    return false;
  }

  bool Wait(short events) {
    while (!server_.Stopping()) {
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }

  const HTTPServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
};

namespace {

// Reads more bytes into `buf`; false when the connection is over.
template <typename C>
bool Fill(C& conn, std::string& buf) {
  char chunk[16 * 1024];
  const std::size_t n = conn.Read(chunk, sizeof chunk);
  buf.append(chunk, n);
  return n > 0;
}

template <typename C>
bool ReadExactly(C& conn, std::string& buf, std::size_t n, std::string& out) {
  while (buf.size() < n) {
    if (!Fill(conn, buf)) return false;
  }
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

template <typename C>
bool ReadLine(C& conn, std::string& buf, std::string& line) {
  std::size_t end;
  while ((end = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !Fill(conn, buf)) return false;
  }
  line = buf.substr(0, end);
  buf.erase(0, end + 2);
  return true;
}

template <typename C>
bool ReadChunkedBody(C& conn, std::string& buf, std::string& body) {
  for (;;) {
    std::string line;
    if (!ReadLine(conn, buf, line)) return false;
    const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) {
      // Trailers up to the blank line.
      while (ReadLine(conn, buf, line) && !line.empty()) {
      }
      return true;
    }
    std::string crlf;
    if (!ReadExactly(conn, buf, size, body) || !ReadExactly(conn, buf, 2, crlf)) return false;
  }
}

template <typename C>
bool ReadRequest(C& conn, std::string& buf, HTTPRequest& req) {
  std::string line;
  if (!ReadLine(conn, buf, line)) return false;
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (ReadLine(conn, buf, line) && !line.empty()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  if (platform::EqualNoCase(req.Header("Transfer-Encoding"), "chunked")) {
    req.chunked = true;
    return ReadChunkedBody(conn, buf, req.body);
  }
  const std::string length = req.Header("Content-Length");
  if (length.empty()) return true;
  return ReadExactly(conn, buf, std::strtoul(length.c_str(), nullptr, 10), req.body);
}

std::string Head(const HTTPReply& reply) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.mode == HTTPReply::Mode::EndlessBody) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (reply.status != 204 && reply.status != 304) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  return out + "\r\n";
}

}  // namespace

// --- HTTP/2 ---------------------------------------------------------------------

namespace h2 {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHead = 9;
enum Type : unsigned char {
  Data = 0,
  Headers = 1,
  Reset = 3,
  Settings = 4,
  Ping = 6,
  GoAway = 7,
  Continuation = 9
};
enum Flag : unsigned char { EndStream = 0x1, Ack = 0x1, EndHeaders = 0x4 };

std::string Frame(Type type, unsigned char flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) out += static_cast<char>((n >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  return out + std::string(payload);
}

uint32_t Be(std::string_view bytes) {
  uint32_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// The response's only header field, ":status", as an HPACK literal with
// the static table's name (index 8) and no indexing.
std::string StatusBlock(int status) {
  const std::string digits = std::to_string(status);
  return std::string("\x08") + static_cast<char>(digits.size()) + digits;
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  static const unsigned char kOffered[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOffered, sizeof kOffered - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace h2

void HTTPServer::AnswerEarly(Conn& conn) {
  // SETTINGS_INITIAL_WINDOW_SIZE (4) = 0 unless the window stays open: no
  // request body may be sent. Sent at once, so that it is in before the
  // client's first request.
  const std::string settings = early_.windowOpen ? std::string() : std::string("\0\x04\0\0\0\0", 6);
  if (!conn.Write(h2::Frame(h2::Settings, 0, 0, settings))) return;
  std::string buf;
  std::string preface;
  if (!ReadExactly(conn, buf, h2::kPreface.size(), preface) || preface != h2::kPreface) return;
  for (;;) {
    std::string head;
    std::string payload;
    if (!ReadExactly(conn, buf, h2::kFrameHead, head)) return;
    const uint32_t length = h2::Be(head.substr(0, 3));
    const auto type = static_cast<unsigned char>(head[3]);
    const auto flags = static_cast<unsigned char>(head[4]);
    const uint32_t stream = h2::Be(head.substr(5, 4)) & 0x7fffffff;
    if (!ReadExactly(conn, buf, length, payload)) return;
    std::string reply;
    switch (type) {
      case h2::Settings:
        if ((flags & h2::Ack) == 0) reply = h2::Frame(h2::Settings, h2::Ack, 0, "");
        break;
      case h2::Ping:
        if ((flags & h2::Ack) == 0) reply = h2::Frame(h2::Ping, h2::Ack, 0, payload);
        break;
      case h2::Headers:
      case h2::Continuation:
        if ((flags & h2::EndHeaders) != 0) {
          ++earlyAnswers_;
          const int status = handler_(HTTPRequest{}).status;
          if (early_.answers) {
            reply = h2::Frame(h2::Headers, h2::EndStream | h2::EndHeaders, stream,
                              h2::StatusBlock(status));
          }
          reply += h2::Frame(h2::Reset, 0, stream, std::string(4, '\0'));
          // Last stream processed (this one), then NO_ERROR.
          if (early_.goAway) {
            std::string last;
            for (int shift : {24, 16, 8, 0}) last += static_cast<char>((stream >> shift) & 0xff);
            reply += h2::Frame(h2::GoAway, 0, 0, last + std::string(4, '\0'));
          }
        }
        break;
      case h2::Data:
        earlyBodyBytes_ += static_cast<int>(length);
        break;
      case h2::GoAway:
        return;
      default:
        break;
    }
    if (!reply.empty() && !conn.Write(reply)) return;
  }
}

HTTPServer::HTTPServer(HTTPHandler handler, std::chrono::seconds lifetime)
    : handler_(std::move(handler)) {
  Start(lifetime);
}

HTTPServer::HTTPServer(HTTPHandler handler, const TestPKI& pki, EarlyHTTP2 early)
    : handler_(std::move(handler)), tls_(std::make_unique<TLS>()), http2_(true), early_(early) {
  StartTls(pki);
}

HTTPServer::HTTPServer(HTTPHandler handler, const TestPKI& pki)
    : handler_(std::move(handler)), tls_(std::make_unique<TLS>()) {
  StartTls(pki);
}

void HTTPServer::StartTls(const TestPKI& pki) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  Check(tls_->ctx != nullptr, "server context");
  Bio certBio(BIO_new_mem_buf(pki.certPEM.data(), static_cast<int>(pki.certPEM.size())));
  Cert cert(PEM_read_bio_X509(certBio.p, nullptr, nullptr, nullptr));
  Bio keyBio(BIO_new_mem_buf(pki.keyPEM.data(), static_cast<int>(pki.keyPEM.size())));
  Key key(PEM_read_bio_PrivateKey(keyBio.p, nullptr, nullptr, nullptr));
  Check(SSL_CTX_use_certificate(tls_->ctx, cert.p), "use certificate");
  Check(SSL_CTX_use_PrivateKey(tls_->ctx, key.p), "use key");
  if (http2_) SSL_CTX_set_alpn_select_cb(tls_->ctx, &h2::SelectProtocol, nullptr);
  Start(kLifetime);
}

void HTTPServer::Start(std::chrono::seconds lifetime) {
  // A TLS write to a peer that went away must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  end_ = std::chrono::steady_clock::now() + lifetime;
  const LoopbackListener listener = ListenLoopback(64, /*nonblocking=*/true);
  if (listener.fd < 0) throw std::runtime_error("listen on 127.0.0.1 failed");
  listenFd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HTTPServer::~HTTPServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listenFd_);
}

std::string HTTPServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<HTTPRequest> HTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HTTPRequest> HTTPServer::TakeRequests() {
  std::lock_guard lock(mu_);
  return std::exchange(requests_, {});
}

bool HTTPServer::Stopping() const {
  return stop_.load() || std::chrono::steady_clock::now() > end_;
}

void HTTPServer::AcceptLoop() {
  while (!Stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    ++connections_;
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          Serve(fd);
                          *done = true;
                        }),
                        done});
  }
}

void HTTPServer::Serve(int fd) {
  Conn conn(*this, fd, tls_ ? tls_->ctx : nullptr);
  if (!conn.Handshake()) return;
  if (http2_ && conn.Protocol() == "h2") {
    AnswerEarly(conn);
    return;
  }
  std::string buf;
  for (;;) {
    HTTPRequest req;
    if (!ReadRequest(conn, buf, req)) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const HTTPReply reply = handler_(req);
    for (auto until = std::chrono::steady_clock::now() + reply.delay;
         std::chrono::steady_clock::now() < until && !Stopping();) {
      std::this_thread::sleep_for(kSlice);
    }
    switch (reply.mode) {
      case HTTPReply::Mode::Silent: {
        char sink[4096];
        while (conn.Read(sink, sizeof sink) > 0) {
        }
        return;
      }
      case HTTPReply::Mode::Reset:
        conn.Reset();
        return;
      case HTTPReply::Mode::Close:
        return;
      case HTTPReply::Mode::EndlessBody: {
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        if (!conn.Write(Head(reply))) return;
        while (!Stopping() && conn.Write(chunk)) {
        }
        return;
      }
      case HTTPReply::Mode::Normal:
        if (!conn.Write(Head(reply) + reply.body)) return;
        if (platform::EqualNoCase(req.Header("Connection"), "close")) return;
        break;
    }
  }
}

// --- environment ------------------------------------------------------------

void ScopedEnv::Remember(const std::string& name) {
  for (const auto& s : saved_) {
    if (s.first == name) return;
  }
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::make_unique<std::string>(old) : nullptr);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace agent::testing
