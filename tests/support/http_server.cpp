#include "tests/support/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "internal/platform/base/ascii.h"
#include "tests/support/loopback.h"

namespace agent::testing {

namespace {

// libnghttp2 1.60 replaced its ssize_t calls (mem_send, mem_recv, the data
// provider) by nghttp2_ssize ones and deprecated the old; 1.52 (Debian 12)
// has only the old. The server uses whichever the library has.
#if NGHTTP2_VERSION_NUM >= 0x013c00
using H2Size = nghttp2_ssize;
using H2DataProvider = nghttp2_data_provider2;
H2Size MemSend(nghttp2_session* session, const uint8_t** data) {
  return nghttp2_session_mem_send2(session, data);
}
H2Size MemRecv(nghttp2_session* session, const uint8_t* in, std::size_t size) {
  return nghttp2_session_mem_recv2(session, in, size);
}
int SubmitResponse(nghttp2_session* session, int32_t id, const std::vector<nghttp2_nv>& fields,
                   const H2DataProvider* body) {
  return nghttp2_submit_response2(session, id, fields.data(), fields.size(), body);
}
#else
using H2Size = ssize_t;
using H2DataProvider = nghttp2_data_provider;
H2Size MemSend(nghttp2_session* session, const uint8_t** data) {
  return nghttp2_session_mem_send(session, data);
}
H2Size MemRecv(nghttp2_session* session, const uint8_t* in, std::size_t size) {
  return nghttp2_session_mem_recv(session, in, size);
}
int SubmitResponse(nghttp2_session* session, int32_t id, const std::vector<nghttp2_nv>& fields,
                   const H2DataProvider* body) {
  return nghttp2_submit_response(session, id, fields.data(), fields.size(), body);
}
#endif

using Clock = std::chrono::steady_clock;

// One read from a connection: as large as a TLS record, so that one
// SSL_read is one recv.
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
// Streams a client may open at once on one HTTP/2 connection.
constexpr uint32_t kMaxStreams = 100;
// The stream window HTTP/2 starts with, opened for a body the server reads
// when it announced a closed window.
constexpr int32_t kDefaultWindow = 65535;
// Flushes of HTTP/2 frames are written at once up to this much: a few early
// frames go out in one write, an endless body in bounded pieces.
constexpr std::size_t kMaxFlush = std::size_t{64} * 1024;
// libcurl resets every stream it is done with; nghttp2's guard against
// floods of resets would otherwise end a busy benchmark connection after
// about a thousand posts.
constexpr uint64_t kResetBurst = uint64_t{1} << 40;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool HasLength(int status) { return status != 204 && status != 304; }

std::string Head(const HTTPReply& reply) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.mode == HTTPReply::Mode::EndlessBody) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (HasLength(reply.status)) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  return out + "\r\n";
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                   unsigned int inLen, void* arg) {
  static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static const unsigned char kOnlyHTTP1[] = "\x08http/1.1";
  const bool http2 = *static_cast<const bool*>(arg);
  const unsigned char* ours = http2 ? kBoth : kOnlyHTTP1;
  const unsigned int ourLen = http2 ? sizeof kBoth - 1 : sizeof kOnlyHTTP1 - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, ours, ourLen, in, inLen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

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

// --- connections ------------------------------------------------------------

struct HTTPServer::TLS {
  SSL_CTX* ctx = nullptr;
  bool http2 = false;  // what SelectProtocol offers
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

  bool Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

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
      if (n == 0 || (errno != EAGAIN && errno != EINTR) || !server_.Wait(fd_, POLLIN)) return 0;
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
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !server_.Wait(fd_, POLLOUT)) {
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
    if (sslError == SSL_ERROR_WANT_READ) return server_.Wait(fd_, POLLIN);
    if (sslError == SSL_ERROR_WANT_WRITE) return server_.Wait(fd_, POLLOUT);
    return false;
  }

  const HTTPServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
};

// --- HTTP/1.1 ---------------------------------------------------------------

namespace {

// Reads more bytes into `buf`; false when the connection is over.
template <typename C>
bool Fill(C& conn, std::string& buf) {
  char chunk[kReadChunk];
  const std::size_t n = conn.Read(chunk, sizeof chunk);
  buf.append(chunk, n);
  return n > 0;
}

template <typename C>
bool ReadExactly(C& conn, std::string& buf, std::size_t n, std::string& out) {
  if (out.size() + n > HTTPServer::kMaxBody) return false;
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
    if (buf.size() > HTTPServer::kMaxHead || !Fill(conn, buf)) return false;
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
bool ReadHead(C& conn, std::string& buf, HTTPRequest& req) {
  std::string line;
  if (!ReadLine(conn, buf, line)) return false;
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t size = line.size();
  while (ReadLine(conn, buf, line) && !line.empty()) {
    const auto colon = line.find(':');
    size += line.size();
    if (colon == std::string::npos || size > HTTPServer::kMaxHead) return false;
    req.headers.emplace_back(line.substr(0, colon),
                             std::string(platform::TrimSpace(line.substr(colon + 1))));
  }
  return true;
}

template <typename C>
bool ReadBody(C& conn, std::string& buf, HTTPRequest& req) {
  if (platform::EqualNoCase(req.Header("Transfer-Encoding"), "chunked")) {
    req.chunked = true;
    return ReadChunkedBody(conn, buf, req.body);
  }
  const std::string length = req.Header("Content-Length");
  if (length.empty()) return true;
  return ReadExactly(conn, buf, std::strtoull(length.c_str(), nullptr, 10), req.body);
}

}  // namespace

void HTTPServer::ServeHTTP1(Conn& conn) {
  std::string buf;
  for (;;) {
    HTTPRequest req;
    if (!ReadHead(conn, buf, req)) return;
    if (platform::EqualNoCase(req.Header("Expect"), "100-continue")) {
      if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return;
      ++expects_;
    }
    if (!ReadBody(conn, buf, req)) return;
    Record(req);
    const HTTPReply reply = handler_(req);
    if (!Pause(reply.delay)) return;
    switch (reply.mode) {
      case HTTPReply::Mode::Silent: {
        char sink[kReadChunk];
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
      case HTTPReply::Mode::Early:
        if (!conn.Write(Head(reply) + reply.body)) return;
        if (platform::EqualNoCase(req.Header("Connection"), "close")) return;
        break;
    }
  }
}

// --- HTTP/2 -----------------------------------------------------------------

// One HTTP/2 connection: libnghttp2 reads and writes the frames; this class
// asks the handler for each stream once its headers are in, and answers it
// as the reply says. Flow control is ours (no automatic WINDOW_UPDATE): a
// stream given an Early reply never gets a byte of window back.
class HTTPServer::HTTP2 {
 public:
  HTTP2(HTTPServer& server, Conn& conn) : server_(server), conn_(conn) {}
  ~HTTP2() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  HTTP2(const HTTP2&) = delete;
  HTTP2& operator=(const HTTP2&) = delete;

  void Serve() {
    if (!Start()) return;
    char chunk[kReadChunk];
    for (;;) {
      const std::size_t n = conn_.Read(chunk, sizeof chunk);
      if (n == 0) return;
      const std::string in = Strip(std::string_view(chunk, n));
      if (MemRecv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) {
        return;
      }
      if (!Act() || !Flush() || goAwayReceived_) return;
      std::erase_if(streams_, [](const auto& entry) { return entry.second.closed; });
      // The library is done with a connection it failed. One that sent
      // GOAWAY after an early answer stays open until the client goes: the
      // client may still be sending the body when it reads the answer.
      if (!goAwaySent_ && nghttp2_session_want_read(session_) == 0) return;
    }
  }

 private:
  struct Stream {
    HTTPRequest req;
    HTTPReply reply;
    bool headed = false;    // its headers are in
    bool asked = false;     // the handler gave its reply
    bool ended = false;     // END_STREAM received: the body is in
    bool answered = false;  // the reply went to the library (or never will)
    bool closed = false;    // the library is done with it: forgotten after this round
    std::size_t sent = 0;   // body bytes handed to the library
  };

  bool Start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &HTTP2::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &HTTP2::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &HTTP2::OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &HTTP2::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &HTTP2::OnClose);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetBurst);
    const int rc = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) return false;
    std::vector<nghttp2_settings_entry> settings = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
    if (!server_.options_.http2WindowOpen)
      settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0});
    // Sent at once, so that a closed window is in before the client's first
    // request.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ==
               0 &&
           Flush();
  }

  // Everything the library has to send, in writes of up to kMaxFlush.
  bool Flush() {
    for (;;) {
      std::string out;
      const auto more = Collect(out, kMaxFlush);
      if (!more || (!out.empty() && !conn_.Write(out))) return false;
      if (!*more) return true;
    }
  }

  // Asks the handler for each stream whose headers came, and answers each
  // whose body is in; false when the reply ends the connection.
  bool Act() {
    for (auto& [id, stream] : streams_) {
      if (stream.headed && !stream.asked) {
        stream.reply = server_.handler_(stream.req);
        stream.asked = true;
        // What of the body came with the headers is counted, or given back
        // to the window, only now that the reply says which.
        const std::size_t arrived = stream.req.body.size();
        if (stream.reply.mode == HTTPReply::Mode::Early) {
          server_.earlyBodyBytes_ += static_cast<int>(arrived);
          stream.req.body.clear();
          early_.insert(id);
          if (!AnswerEarly(id, stream)) return false;
          continue;
        }
        if (arrived > 0 && nghttp2_session_consume(session_, id, arrived) != 0) return false;
        // A closed window opens for a body the server reads.
        if (!server_.options_.http2WindowOpen && !stream.ended &&
            nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, kDefaultWindow) != 0) {
          return false;
        }
      }
      if (stream.asked && stream.ended && !stream.answered) {
        stream.answered = true;
        server_.Record(stream.req);
        if (!server_.Pause(stream.reply.delay) || !Answer(id, stream)) return false;
      }
    }
    return true;
  }

  // The status (unless it should not answer), RST_STREAM(NO_ERROR) and
  // maybe GOAWAY, in this order and in one write. The reset is submitted
  // only once the answer is out: the library drops a queued answer on a
  // stream it is resetting.
  bool AnswerEarly(int32_t id, Stream& stream) {
    ++server_.earlyAnswers_;
    stream.answered = true;
    if (!server_.Pause(stream.reply.delay)) return false;
    std::string out;
    if (stream.reply.early.answers) {
      const auto fields = Fields(stream.reply, /*withLength=*/false);
      if (SubmitResponse(session_, id, fields, nullptr) != 0 || !Collect(out).has_value()) {
        return false;
      }
    }
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR) != 0) {
      return false;
    }
    if (stream.reply.early.goAway) {
      if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0) !=
          0) {
        return false;
      }
      goAwaySent_ = true;
    }
    return Collect(out).has_value() && conn_.Write(out);
  }

  // Appends what the library has to send to `out`, until it has no more or
  // `out` holds `limit` bytes: whether it has more, or nothing when the
  // library failed.
  std::optional<bool> Collect(std::string& out,
                              std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    for (;;) {
      const uint8_t* data = nullptr;
      const H2Size n = MemSend(session_, &data);
      if (n < 0) return std::nullopt;
      if (n == 0) return false;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= limit) return true;
    }
  }

  bool Answer(int32_t id, Stream& stream) {
    switch (stream.reply.mode) {
      case HTTPReply::Mode::Silent:
        return true;
      case HTTPReply::Mode::Reset:
        conn_.Reset();
        return false;
      case HTTPReply::Mode::Close:
        return false;
      case HTTPReply::Mode::Normal:
      case HTTPReply::Mode::EndlessBody:
      case HTTPReply::Mode::Early:
        break;
    }
    const bool endless = stream.reply.mode == HTTPReply::Mode::EndlessBody;
    const auto fields = Fields(stream.reply, /*withLength=*/!endless);
    H2DataProvider body{};
    body.read_callback = &HTTP2::ReadBody;
    const bool hasBody = endless || !stream.reply.body.empty();
    return SubmitResponse(session_, id, fields, hasBody ? &body : nullptr) == 0;
  }

  // The reply's header fields; they point into `reply`, which outlives the
  // submission (the library copies them).
  std::vector<nghttp2_nv> Fields(const HTTPReply& reply, bool withLength) {
    status_ = std::to_string(reply.status);
    length_ = std::to_string(reply.body.size());
    std::vector<nghttp2_nv> out;
    auto add = [&out](std::string_view name, std::string_view value) {
      out.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                     const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status_);
    for (const auto& [name, value] : reply.headers) add(name, value);
    if (withLength && HasLength(reply.status)) add("content-length", length_);
    return out;
  }

  Stream* Find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  static bool IsEarly(const Stream& stream) {
    return stream.asked && stream.reply.mode == HTTPReply::Mode::Early;
  }

  static HTTP2& Self(void* user) { return *static_cast<HTTP2*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Self(user).streams_[frame->hd.stream_id].req.http2 = true;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t, void* user) {
    Stream* stream = Self(user).Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), nameLen);
    std::string text(reinterpret_cast<const char*>(value), valueLen);
    if (key == ":method") {
      stream->req.method = std::move(text);
    } else if (key == ":path") {
      stream->req.target = std::move(text);
    } else if (key == ":authority") {
      stream->req.headers.emplace_back("host", std::move(text));
    } else if (!key.starts_with(':')) {
      stream->req.headers.emplace_back(key, std::move(text));
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    HTTP2& self = Self(user);
    switch (frame->hd.type) {
      case NGHTTP2_RST_STREAM:
        ++self.server_.streamResets_;
        return 0;
      case NGHTTP2_GOAWAY:
        self.goAwayReceived_ = true;
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    Stream* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) stream->headed = true;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream->ended = true;
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    Stream* stream = Self(user).Find(id);
    if (stream == nullptr || IsEarly(*stream)) return 0;
    if (stream->req.body.size() + len > kMaxBody) return NGHTTP2_ERR_CALLBACK_FAILURE;
    stream->req.body.append(reinterpret_cast<const char*>(data), len);
    if (!stream->asked) return 0;
    return nghttp2_session_consume(session, id, len) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // Forgotten once closed (by Serve, not while Act walks them), so that a
  // long benchmark connection keeps its memory flat.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    if (Stream* stream = Self(user).Find(id)) stream->closed = true;
    return 0;
  }

  static H2Size ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source*, void* user) {
    Stream* stream = Self(user).Find(id);
    if (stream == nullptr) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (stream->reply.mode == HTTPReply::Mode::EndlessBody) {
      std::memset(buf, 'x', length);
      return static_cast<H2Size>(length);
    }
    const std::string& body = stream->reply.body;
    const std::size_t n = std::min(length, body.size() - stream->sent);
    std::copy_n(body.data() + stream->sent, n, buf);
    stream->sent += n;
    if (stream->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<H2Size>(n);
  }

  // The client's bytes without the DATA frames of streams given an Early
  // reply, which are counted instead. Given to the library, that body
  // would count against the connection's window, and the library would
  // give it back with a WINDOW_UPDATE, which a server that stopped reading
  // the request never sends. Only the frames' bounds are read here: the
  // library reads everything else.
  std::string Strip(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
      std::size_t n = 0;
      if (prefaceLeft_ > 0) {
        n = std::min(prefaceLeft_, in.size());
        out.append(in.substr(0, n));
        prefaceLeft_ -= n;
      } else if (payloadLeft_ > 0) {
        n = std::min(payloadLeft_, in.size());
        if (dropping_) {
          server_.earlyBodyBytes_ += static_cast<int>(n);
        } else {
          out.append(in.substr(0, n));
        }
        payloadLeft_ -= n;
      } else {
        n = std::min(kFrameHead - headFill_, in.size());
        std::memcpy(head_ + headFill_, in.data(), n);
        headFill_ += n;
        if (headFill_ == kFrameHead) {
          headFill_ = 0;
          const auto byte = [this](int i) { return static_cast<uint32_t>(head_[i]); };
          payloadLeft_ = (byte(0) << 16) | (byte(1) << 8) | byte(2);
          const uint32_t stream =
              ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffff;
          dropping_ = byte(3) == NGHTTP2_DATA && early_.contains(static_cast<int32_t>(stream));
          if (!dropping_) out.append(reinterpret_cast<const char*>(head_), kFrameHead);
        }
      }
      in.remove_prefix(n);
    }
    return out;
  }

  static constexpr std::size_t kFrameHead = 9;
  HTTPServer& server_;
  Conn& conn_;
  nghttp2_session* session_ = nullptr;
  std::set<int32_t> early_;  // streams given an Early reply
  std::size_t prefaceLeft_ = NGHTTP2_CLIENT_MAGIC_LEN;
  unsigned char head_[kFrameHead] = {};
  std::size_t headFill_ = 0;
  std::size_t payloadLeft_ = 0;
  bool dropping_ = false;
  std::map<int32_t, Stream> streams_;  // by id: the order they came in
  std::string status_;                 // the fields of the reply being submitted
  std::string length_;
  bool goAwayReceived_ = false;
  bool goAwaySent_ = false;
};

// --- server -----------------------------------------------------------------

HTTPServer::HTTPServer(HTTPHandler handler, std::chrono::seconds lifetime)
    : HTTPServer(std::move(handler), HTTPServerOptions{.lifetime = lifetime}) {}

HTTPServer::HTTPServer(HTTPHandler handler, const TestPKI& pki)
    : HTTPServer(std::move(handler), HTTPServerOptions{.tls = pki}) {}

HTTPServer::HTTPServer(HTTPHandler handler, HTTPServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  // A TLS write to a peer that went away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) SetUpTLS(*options_.tls);
  end_ = Clock::now() + options_.lifetime;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) throw std::runtime_error("eventfd failed");
  const LoopbackListener listener = ListenLoopback(options_.backlog, /*nonblocking=*/true);
  if (listener.fd < 0) {
    ::close(stopFd_);
    throw std::runtime_error("listen on 127.0.0.1 failed");
  }
  listenFd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void HTTPServer::SetUpTLS(const TestPKI& pki) {
  tls_ = std::make_unique<TLS>();
  tls_->http2 = options_.http2;
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr) throw std::runtime_error("openssl: server context");
  BIO* certs = BIO_new_mem_buf(pki.certPEM.data(), static_cast<int>(pki.certPEM.size()));
  BIO* key = BIO_new_mem_buf(pki.keyPEM.data(), static_cast<int>(pki.keyPEM.size()));
  bool ok = certs != nullptr && key != nullptr;
  // The first certificate is the server's, any after it the chain it sends.
  for (bool leaf = true; ok; leaf = false) {
    X509* cert = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      ok = !leaf;
      break;
    }
    if (leaf) {
      ok = SSL_CTX_use_certificate(tls_->ctx, cert) == 1;
      X509_free(cert);
    } else if (SSL_CTX_add0_chain_cert(tls_->ctx, cert) != 1) {
      X509_free(cert);
      ok = false;
    }
  }
  EVP_PKEY* pkey = ok ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
  ok = pkey != nullptr && SSL_CTX_use_PrivateKey(tls_->ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  BIO_free(certs);
  BIO_free(key);
  if (!ok) throw std::runtime_error("openssl: server certificate or key");
  SSL_CTX_set_alpn_select_cb(tls_->ctx, &SelectProtocol, &tls_->http2);
}

HTTPServer::~HTTPServer() {
  stop_ = true;
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflow; the threads see
  // `stop_` at their next wait in any case.
  (void)!::write(stopFd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listenFd_);
  ::close(stopFd_);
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

void HTTPServer::Record(const HTTPRequest& req) {
  if (!options_.record) return;
  std::lock_guard lock(mu_);
  requests_.push_back(req);
}

bool HTTPServer::Stopping() const { return stop_.load() || Clock::now() >= end_; }

bool HTTPServer::Wait(int fd, short events) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (stop_.load() || left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
    const int rc = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0) return p[1].revents == 0 && p[0].revents != 0;
  }
}

bool HTTPServer::Pause(std::chrono::milliseconds delay) const {
  const auto until = Clock::now() + delay;
  while (!Stopping() && Clock::now() < until) {
    pollfd p{stopFd_, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) > 0) return false;
  }
  return !Stopping();
}

void HTTPServer::AcceptLoop() {
  while (Wait(listenFd_, POLLIN)) {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      if (options_.maxClients > 0 &&
          static_cast<std::size_t>(open_.load()) >= options_.maxClients) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      ++open_;
      std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, done] {
                            Serve(fd);
                            --open_;
                            *done = true;
                          }),
                          done});
    }
  }
}

void HTTPServer::Serve(int fd) {
  Conn conn(*this, fd, tls_ ? tls_->ctx : nullptr);
  if (!conn.Handshake()) return;
  if (tls_) {
    ++handshakes_;
    if (conn.Resumed()) ++resumed_;
  }
  if (conn.Protocol() == "h2") {
    ++http2Connections_;
    HTTP2(*this, conn).Serve();
    return;
  }
  ServeHTTP1(conn);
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
