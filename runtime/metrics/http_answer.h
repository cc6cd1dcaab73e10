#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics_namespace.h"

// An answer of the listener: made whole (HttpResponse), or made on a worker
// thread through HttpAnswer, whole or streamed in parts.
namespace smd::metrics {

class AnswerChannel;

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// "Not Found" for 404; "Internal Server Error" for a status it does not know.
const char* http_reason(int status);
// Status line, headers and body, ready to send.
std::string serialize_response(const HttpResponse& response, bool keep_alive);

// What a route answered off the listener's thread writes to. Either send()
// once, or begin() and then write() the body in parts: they go out as they
// are made (chunked for HTTP/1.1), a bounded amount waiting at a time.
// Not thread-safe: one worker writes it.
class HttpAnswer {
 public:
  HttpAnswer(std::shared_ptr<AnswerChannel> channel, bool keep_alive, bool http10);
  // Ends the answer: whole after send() or a begin() whose writes all went
  // out; cut short (the connection closed) after a failed write or abort().
  ~HttpAnswer();
  HttpAnswer(const HttpAnswer&) = delete;
  HttpAnswer& operator=(const HttpAnswer&) = delete;

  void send(const HttpResponse& response);
  // `head.body` is ignored. False once the client is gone or the listener
  // stops: the route stops making the answer.
  bool begin(const HttpResponse& head);
  bool write(std::string_view part);
  // The answer cannot be finished (a read failed halfway): the client sees
  // it cut short, not complete.
  void abort();

  bool started() const { return started_; }
  // The client went or the listener stops: whatever is still being made
  // for this answer is not wanted any more.
  bool cancelled() const;

 private:
  bool flush();

  std::shared_ptr<AnswerChannel> channel_;
  bool keep_alive_;
  bool http10_;
  bool started_ = false;
  bool failed_ = false;
  std::string pending_;  // framed, to go out
  std::string body_;     // written, not yet framed
};

}  // namespace smd::metrics
