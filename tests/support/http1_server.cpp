// The loopback server's HTTP/1.1: a request's head and body, plain or
// chunked, and the scripted reply.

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

// A status without a case gets the literal phrase "Status", so the status line has a phrase for
// any number a test scripts.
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

// The scripted headers go out as given, before the framing header. An endless body has no size to
// announce, so it is declared chunked; otherwise HasLength decides whether the status carries a
// Content-Length.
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

}  // namespace

namespace {

// Reads more bytes into `buf`; false when the connection is over.
template <typename C>
bool Fill(C& conn, std::string& buf) {
  char chunk[kReadChunk];
  const std::size_t n = conn.Read(chunk, sizeof chunk);
  buf.append(chunk, n);
  return n > 0;
}

// Moves the first `n` bytes of `buf` to the end of `out`. What was read beyond them stays in `buf`
// for the next call. The limit counts what `out` already holds, since ReadChunkedBody appends
// chunk after chunk to one body.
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

// Takes one line off the front of `buf`, without its CRLF. Each round searches the whole buffer
// again, so a CRLF split between two reads is still found.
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
    // Parsing stops at the first character that is no hex digit: "1a;name=x" gives 26, and the
    // extension is ignored.
    const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) {
      // Trailers up to the blank line.
      while (ReadLine(conn, buf, line) && !line.empty()) {
      }
      return true;
    }
    std::string crlf;
    // The CRLF that closes a chunk goes to a string of its own, to keep it out of the body.
    if (!ReadExactly(conn, buf, size, body) || !ReadExactly(conn, buf, 2, crlf)) return false;
  }
}

template <typename C>
bool ReadHead(C& conn, std::string& buf, HTTPRequest& req) {
  std::string line;
  if (!ReadLine(conn, buf, line)) return false;
  const auto sp1 = line.find(' ');
  // Without a first space, `sp1 + 1` wraps to 0 and this search finds nothing either; the next
  // line turns both cases away.
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  // For "POST /v1/agent/events HTTP/1.1" the spaces are at 4 and 21, so the target is the 16
  // characters from 5 on.
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A running total over the request line and the headers: ReadLine's own check bounds only a line
  // still incomplete.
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

// Chunked coding is looked at first, so a Content-Length beside it is ignored. With neither header
// the body is empty and nothing is read.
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

// Serves requests one after another until a read, a write or the reply ends it. `buf` outlives
// each request because a read may already hold the start of the next.
void HTTPServer::ServeHTTP1(Conn& conn) {
  std::string buf;
  for (;;) {
    HTTPRequest req;
    if (!ReadHead(conn, buf, req)) return;
    // Must go out before the body is read: the client may be holding the body back until it sees
    // this.
    if (platform::EqualNoCase(req.Header("Expect"), "100-continue")) {
      if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return;
      ++expects_;
    }
    if (!ReadBody(conn, buf, req)) return;
    // Comes before the mode is looked at, so a request that gets silence or a reset is recorded
    // too.
    Record(req);
    const HTTPReply reply = handler_(req);
    if (!Pause(reply.delay)) return;
    switch (reply.mode) {
      case HTTPReply::Mode::Silent: {
        char sink[kReadChunk];
        // Reads and discards until the client is gone; returning at once would end the connection
        // instead of leaving the client waiting.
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
        // The size line is hex: 4000 is 0x4000, or 16384 bytes. The terminating zero chunk is
        // never sent, so the body has no end.
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        if (!conn.Write(Head(reply))) return;
        while (!Stopping() && conn.Write(chunk)) {
        }
        return;
      }
      case HTTPReply::Mode::Normal:
      // The request has been read whole by now, so Early is answered just as Normal is.
      case HTTPReply::Mode::Early:
        if (!conn.Write(Head(reply) + reply.body)) return;
        if (platform::EqualNoCase(req.Header("Connection"), "close")) return;
        break;
    }
  }
}

}  // namespace agent::testing
