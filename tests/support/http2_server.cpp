// The loopback server's HTTP/2, spoken through libnghttp2.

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
#include "tests/support/http_conn.h"
#include "tests/support/http_server.h"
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

}  // namespace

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

void HTTPServer::ServeHTTP2(Conn& conn) { HTTP2(*this, conn).Serve(); }

}  // namespace agent::testing
