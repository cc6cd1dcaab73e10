#pragma once

#include <cstddef>
#include <string>

#include "metrics/metrics_namespace.h"

// The head of one HTTP/1.x request, read with hard limits before anything
// is buffered beyond them: this listener only ever answers GET, so a client
// that sends more than a small request head is refused, never waited for.
namespace smd::metrics {

struct HttpLimits {
  // Longer request lines get 414; the page's own URLs stay well under it.
  std::size_t request_line_bytes = 2048;
  // The whole head (request line and headers) and the number of header
  // lines: a browser sends about 1 KiB in some 15 lines. Beyond either, 431.
  std::size_t head_bytes = 8192;
  std::size_t header_lines = 64;
};

struct HttpRequest {
  std::string method;
  std::string path;   // the target before '?'
  std::string query;  // after '?', without it
  bool keep_alive = true;
  // The Authorization header's value as sent, case kept; "" when none.
  std::string authorization;
  bool http10 = false;  // HTTP/1.0: no chunked answers
};

// Fed the bytes of a connection as they come; says when a head is complete
// or why it is refused. A request with a body (Content-Length other than 0,
// or Transfer-Encoding) is refused with 413 as soon as its head is read.
class HttpRequestParser {
 public:
  enum class State { incomplete, complete, refused };

  explicit HttpRequestParser(HttpLimits limits = {}) : limits_(limits) {}

  // Appends `size` bytes. Once complete or refused, further bytes are left
  // unread (see consumed()).
  State feed(const char* data, std::size_t size);
  State state() const { return state_; }

  // Complete: the request. Refused: the status to answer (400, 413, 414, 431, 505).
  const HttpRequest& request() const { return request_; }
  int refusal() const { return refusal_; }
  // Bytes of the last feed() that belong to this request's head; the rest
  // start the next pipelined request.
  std::size_t consumed() const { return consumed_; }
  // Once the login is checked: its password does not stay with an idle
  // kept-alive connection.
  void forget_authorization();

 private:
  State refuse(int status);
  State take_line(const std::string& line);
  State take_request_line(const std::string& line);
  State take_header(const std::string& line);

  HttpLimits limits_;
  State state_ = State::incomplete;
  std::string line_;
  std::size_t head_bytes_ = 0;
  std::size_t header_lines_ = 0;
  bool request_line_seen_ = false;
  bool http10_ = false;
  int refusal_ = 0;
  std::size_t consumed_ = 0;
  HttpRequest request_;
};

}  // namespace smd::metrics
