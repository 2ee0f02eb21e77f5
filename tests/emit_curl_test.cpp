// Faults of libcurl itself that the client works around, pinned down with the versions that have
// them.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/client_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace agent::emit {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// libcurl 7.88 (Debian 12), given a parsed URL handle (CURLOPT_CURLU) on a
// handle that has made a transfer, requests what the new URL handle says but
// keeps the effective URL text of the first transfer; 8.14 (Debian 13) no
// longer does, and the versions between were not tried. The client sets the
// text (CURLOPT_URL) beside the URL handle with every version, so that is
// checked everywhere, and the fault itself only where it is known to be:
// once 7.88 is no longer supported, the text can be left out.
TEST(LibcurlURLHandle, AReusedHandleKeepsTheFirstURLTextUnlessTheTextIsSet) {
  const unsigned int version = curl_version_info(CURLVERSION_NOW)->version_num;
  const bool faulty = (version >> 8) == 0x0758;  // 7.88.x
  const bool fixed = version >= 0x080e00;        // 8.14.0 and later
  HTTPServer server(Always(Status(200)));
  for (const bool withText : {false, true}) {
    SCOPED_TRACE(withText ? "URL handle and text" : "URL handle alone");
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::vector<CURLU*> urls;
    for (const char* path : {"/first", "/second"}) {
      urls.push_back(curl_url());
      ASSERT_EQ(curl_url_set(urls.back(), CURLUPART_URL, (server.URL() + path).c_str(), 0),
                CURLUE_OK);
    }
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    const std::size_t before = server.Requests().size();
    std::string effective;
    for (CURLU* url : urls) {
      if (withText) {
        char* text = nullptr;
        ASSERT_EQ(curl_url_get(url, CURLUPART_URL, &text, 0), CURLUE_OK);
        curl_easy_setopt(easy, CURLOPT_URL, text);
        curl_free(text);
      }
      curl_easy_setopt(easy, CURLOPT_CURLU, url);
      ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
      char* info = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &info);
      effective = info != nullptr ? info : "";
    }
    curl_easy_cleanup(easy);
    for (CURLU* url : urls) curl_url_cleanup(url);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, "/first");
    EXPECT_EQ(requests[before + 1].target, "/second");
    if (withText || fixed) {
      EXPECT_EQ(effective, server.URL() + "/second");
    } else if (faulty) {
      EXPECT_EQ(effective, server.URL() + "/first");
    }
  }
}

}  // namespace
}  // namespace agent::emit
