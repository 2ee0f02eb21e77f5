#include "internal/agent/emit/curl.h"

#include <locale.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "internal/agent/emit/rules.h"
#include "internal/platform/base/ascii.h"
#include "internal/platform/base/utf8.h"

namespace agent::emit {

using platform::Error;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl would write every TLS session key to the file this names,
    // readable by others, and with the keys the bearer token in captured
    // traffic. Only the variables the client documents are honoured; the
    // name is dropped before libcurl's start-up reads it.
    unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

namespace {

// libcurl converts a host name to its A-label form (libidn2) from the
// characters of the locale, which is "C" in the agent: every non-ASCII name
// failed. Names in the configuration and in a Location are UTF-8 whatever
// the host's locale, so the conversion runs under C.UTF-8, on this thread
// alone and only for its length.
class UTF8Characters {
 public:
  UTF8Characters() {
    static const locale_t kUTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (kUTF8 != locale_t{}) previous_ = uselocale(kUTF8);
  }
  ~UTF8Characters() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }
  UTF8Characters(const UTF8Characters&) = delete;
  UTF8Characters& operator=(const UTF8Characters&) = delete;

 private:
  locale_t previous_{};
};

// A non-ASCII host of `handle` in its A-label form ("bücher.example" is
// "xn--bcher-kva.example"), so that the client's own rules and lookups and
// libcurl all see the name the DNS and the certificate carry. Sets
// `noASCIIForm` when the name has none.
CURLUcode HostToALabels(CURLU* handle, bool& noASCIIForm) {
  char* host = nullptr;
  if (curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) return CURLUE_OK;
  const bool plain = platform::IsASCII(host);
  // A name that is not UTF-8 has no A-label form; it is refused here,
  // before libcurl's conversion.
  const bool unreadable = !plain && !platform::utf8::Valid(host);
  curl_free(host);
  if (plain) return CURLUE_OK;
  if (unreadable) {
    noASCIIForm = true;
    return CURLUE_BAD_HOSTNAME;
  }
  char* labels = nullptr;
  CURLUcode rc = CURLUE_OK;
  {
    const UTF8Characters utf8;
    rc = curl_url_get(handle, CURLUPART_HOST, &labels, CURLU_PUNYCODE);
  }
  // A name the conversion refuses (a label that begins with a combining
  // mark, one too long) fails as CURLUE_BAD_HOSTNAME from 8.x and as
  // CURLUE_OUT_OF_MEMORY in 7.88, which cannot be told from memory running
  // out there. A libcurl without IDN converts no name, and says so.
  if (rc != CURLUE_OK && rc != CURLUE_LACKS_IDN) noASCIIForm = true;
  // When the conversion fails, libcurl (7.88 and 8.14 alike) still hands
  // back the host as it was: freed either way.
  if (rc == CURLUE_OK) rc = curl_url_set(handle, CURLUPART_HOST, labels, 0);
  curl_free(labels);
  return rc;
}

std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

URL::URL() : handle_(curl_url()), serial_(NextSerial()) {}

URL::~URL() { curl_url_cleanup(handle_); }

URL::URL(const URL& other)
    : handle_(other.handle_ != nullptr ? curl_url_dup(other.handle_) : nullptr),
      serial_(NextSerial()),
      whole_(other.whole_),
      scheme_(other.scheme_),
      host_(other.host_),
      port_(other.port_) {}

CURLUcode URL::Set(const std::string& text) {
  return Parse(text, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
}

// Under CURLU_PATH_AS_IS libcurl's resolution of dot segments differs by
// version (see the README's library versions); without it every version
// resolves as the RFC does.
CURLUcode URL::Resolve(const std::string& reference) {
  return Parse(reference, CURLU_NON_SUPPORT_SCHEME);
}

CURLUcode URL::Parse(const std::string& text, unsigned int flags) {
  // Even a failed parse may have changed the handle.
  serial_ = NextSerial();
  noASCIIForm_ = false;
  if (handle_ == nullptr) return CURLUE_OUT_OF_MEMORY;
  if (text.find('\0') != std::string::npos) return CURLUE_MALFORMED_INPUT;
  CURLUcode rc = curl_url_set(handle_, CURLUPART_URL, text.c_str(), flags);
  if (rc == CURLUE_OK) rc = HostToALabels(handle_, noASCIIForm_);
  if (rc != CURLUE_OK) return rc;
  whole_ = Get(CURLUPART_URL);
  scheme_ = platform::LowerASCII(Get(CURLUPART_SCHEME));
  host_ = BareHost(Get(CURLUPART_HOST));
  port_ = GetPort();
  return rc;
}

int URL::GetPort() const {
  char* value = nullptr;
  if (handle_ == nullptr ||
      curl_url_get(handle_, CURLUPART_PORT, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return 0;
  }
  const int port = std::atoi(value);
  curl_free(value);
  return port;
}

std::string URL::Get(CURLUPart part) const {
  char* value = nullptr;
  if (handle_ == nullptr || curl_url_get(handle_, part, &value, 0) != CURLUE_OK) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

Error ParseError(CURLUcode rc) { return Error(curl_url_strerror(rc)); }

Error URL::Failure(CURLUcode rc) const {
  if (noASCIIForm_) return Error("host name has no ASCII (A-label) form");
  return ParseError(rc);
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

bool HeaderList::Add(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (next == nullptr) return false;
  list_ = next;
  return true;
}

void HeaderList::Clear() {
  curl_slist_free_all(list_);
  list_ = nullptr;
}

namespace {

// A header line or Location that outgrows libcurl's buffers, under the code
// each version gives it (see the README's library versions).
bool HeaderTooLarge(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  return code == CURLE_OUT_OF_MEMORY;
}

}  // namespace

Error CurlError(CURL* easy, const char* errors, CURLcode code) {
  if (HeaderTooLarge(code)) {
    long sent = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
    return Error(sent > 0 ? "response header too large" : "request header too large");
  }
  // Said in the terms of tls.pin_sha256, whatever the version calls it.
  if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    return Error("the server's public key does not match the pinned one");
  }
  std::string_view message = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  return Error(std::string(platform::TrimSpace(message)));
}

}  // namespace agent::emit
