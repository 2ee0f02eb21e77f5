#pragma once
// What the client owns of libcurl outside a transfer: the library's one
// start-up, the URL handle, the list of request header lines, and the text
// of a libcurl failure.

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "internal/platform/base/error.h"

namespace agent::emit {

// curl_global_init, once per process, before the first handle is made.
// SSLKEYLOGFILE is dropped from the environment first (see curl.cpp).
void InitCurl();

// An owned curl URL handle, with the parts every request asks for taken
// out once per parse.
class URL {
 public:
  URL();
  ~URL();
  // A copy of the handle; when memory runs out, Set on the copy fails.
  URL(const URL& other);
  URL& operator=(const URL&) = delete;

  // Parses the URL `text` with its path as written: dot segments stay
  // ("/a/../b" is requested as "/a/../b"), since the target is formed by
  // plain concatenation. Here and in Resolve, a host name that is not
  // ASCII is held in its A-label form; one that has none fails (Failure
  // says so, whatever code libcurl's version gives it; CURLUE_LACKS_IDN
  // where libcurl converts none). A text holding a NUL fails as
  // CURLUE_MALFORMED_INPUT: libcurl would read only the part before it.
  CURLUcode Set(const std::string& text);
  // Resolves `reference` (a Location) against the URL already held as
  // RFC 3986 section 5.2 does: a relative path is merged with the held one,
  // and dot segments are removed from the result, in a relative or an
  // absolute reference alike ("/a/../b?q=1" is requested as "/b?q=1"). The
  // same with every libcurl version.
  CURLUcode Resolve(const std::string& reference);

  // The failure `rc` of the last Set or Resolve in words: "host name has
  // no ASCII (A-label) form" for a host that is not ASCII and cannot be
  // converted (libcurl says "Bad hostname" or, in 7.88, "A memory function
  // failed"), else libcurl's text for `rc` (ParseError).
  platform::Error Failure(CURLUcode rc) const;

  std::string Get(CURLUPart part) const;
  CURLU* Handle() const { return handle_; }
  // The parts of the last URL parsed, empty (and 0) before one is.
  const std::string& Whole() const { return whole_; }
  // Lower case.
  const std::string& Scheme() const { return scheme_; }
  // As BareHost gives it.
  const std::string& Host() const { return host_; }
  // The port given, or the scheme's default.
  int Port() const { return port_; }
  // Taken anew by every parse and every copy, and never the same twice in
  // the process: while it is the same, so are the handle and its text.
  std::uint64_t Serial() const { return serial_; }

 private:
  CURLUcode Parse(const std::string& text, unsigned int flags);
  int GetPort() const;

  CURLU* handle_;
  std::uint64_t serial_;
  // The last parse failed in the A-label conversion of its host.
  bool noASCIIForm_ = false;
  std::string whole_;
  std::string scheme_;
  std::string host_;
  int port_ = 0;
};

// libcurl's text for a URL that could not be parsed.
platform::Error ParseError(CURLUcode rc);

// An owned list of request header lines.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // False when memory ran out; the lines added before stay.
  bool Add(const std::string& line);
  void Clear();
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The failure `code` of a transfer on `easy`, whose CURLOPT_ERRORBUFFER is
// `errors`: the buffer's detail when libcurl wrote one, else libcurl's text
// for the code; "request header too large" or "response header too large"
// when a header outgrew libcurl's buffers, whatever the version calls it;
// "the server's public key does not match the pinned one" for a pin.
platform::Error CurlError(CURL* easy, const char* errors, CURLcode code);

// Sets options on an easy handle and keeps the first failure of the run,
// so that a run of curl_easy_setopt calls is checked once.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}
  void Long(CURLoption option, long value) { Apply(option, value); }
  void Offset(CURLoption option, curl_off_t value) { Apply(option, value); }
  void Text(CURLoption option, const std::string& value) { Apply(option, value.c_str()); }
  void NoText(CURLoption option) { Apply(option, static_cast<const char*>(nullptr)); }
  template <typename T>
  void Pointer(CURLoption option, T* value) {
    Apply(option, value);
  }
  CURLcode Result() const { return rc_; }

 private:
  template <typename T>
  void Apply(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(easy_, option, value);
  }
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace agent::emit
