// Reading a response's header lines as libcurl hands them over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/emit/response.h"

namespace agent::emit {
namespace {

// The header lines of a response, handed over one at a time as libcurl does.
Response ReadHeaderLines(const std::vector<std::string>& lines) {
  Response response;
  for (std::string line : lines) {
    EXPECT_EQ(OnHeaderLine(line.data(), 1, line.size(), &response), line.size());
  }
  return response;
}

TEST(OnHeaderLine, StatusLocationAndTheEndOfTheHeaders) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int status;
    std::string location;
    bool complete;
  };
  const Case cases[] = {
      {"plain answer",
       {"HTTP/1.1 503 Service Unavailable\r\n", "Content-Length: 0\r\n", "\r\n"},
       503,
       "",
       true},
      {"location in any case, the first kept",
       {"HTTP/1.1 302 Found\r\n", "LOCATION:  /a \r\n", "location: /b\r\n", "\r\n"},
       302,
       "/a",
       true},
      {"names that only start like Location or a status line",
       {"HTTP/1.1 307 x\r\n", "Locations: /x\r\n", "Link: </y>\r\n", "Host: HTTP/1.1 200\r\n",
        "lo: /z\r\n", "\r\n"},
       307,
       "",
       true},
      {"a folded line is not the end",
       {"HTTP/1.1 301 x\r\n", " Location: /x\r\n", "\t\r\n"},
       301,
       "",
       true},
      {"a 1xx is forgotten",
       {"HTTP/1.1 100 Continue\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"},
       200,
       "",
       false},
      {"trailers after the end are ignored",
       {"HTTP/2 200\r\n", "\n", "Location: /t\r\n", "HTTP/1.1 500 x\r\n"},
       200,
       "",
       true},
      {"no status line yet", {"Location: /x\r\n", "\r\n"}, 0, "/x", false},
  };
  for (const Case& c : cases) {
    const Response r = ReadHeaderLines(c.lines);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.location, c.location) << c.name;
    EXPECT_EQ(r.complete, c.complete) << c.name;
  }
}

}  // namespace
}  // namespace agent::emit
