// The status line of every status the listener answers with: a client or a
// proxy that logs the reason phrase must not read a refused login as a
// server fault.
#include "metrics/http_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace smd::metrics {
namespace {

TEST(HttpAnswer, EachStatusTheListenerSendsHasItsOwnReason) {
  const struct {
    int status;
    const char* line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {400, "HTTP/1.1 400 Bad Request\r\n"},
      {401, "HTTP/1.1 401 Unauthorized\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {405, "HTTP/1.1 405 Method Not Allowed\r\n"},
      {408, "HTTP/1.1 408 Request Timeout\r\n"},
      {413, "HTTP/1.1 413 Content Too Large\r\n"},
      {414, "HTTP/1.1 414 URI Too Long\r\n"},
      {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {503, "HTTP/1.1 503 Service Unavailable\r\n"},
      {500, "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  for (const auto& c : cases) {
    const std::string text =
        serialize_response(HttpResponse{c.status, "text/plain", "x", {}}, false);
    EXPECT_EQ(text.rfind(c.line, 0), 0u) << text;
  }
}

}  // namespace
}  // namespace smd::metrics
