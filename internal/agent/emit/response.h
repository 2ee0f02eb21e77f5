#pragma once
// What a post learns of its response: the status and a redirect's target,
// read from the header lines libcurl hands over one at a time. The body is
// never read.

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::emit {

// What the header callback learns about the response being received.
struct Response {
  int status = 0;
  std::string location;
  // The blank line after a final (non-1xx) status has been seen.
  bool complete = false;
};

// A status of three digits, as a number; 0 for anything else.
int ParseStatusDigits(std::string_view digits);

// libcurl's header callback (CURLOPT_HEADERFUNCTION) over the Response its
// CURLOPT_HEADERDATA names: a status line starts a new response (after a
// 1xx), the first Location is kept, trailers are ignored.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);

}  // namespace agent::emit
