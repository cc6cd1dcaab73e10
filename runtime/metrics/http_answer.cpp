/*
 * Turns responses into HTTP text and passes it to an AnswerChannel, whole or in parts. send() puts
 * one answer with its Content-Length; begin() puts the head, write() gathers body bytes, and
 * flush() frames them and puts them. Once failed_ is set nothing more goes out. The destructor
 * sends what is left of a streamed answer and reports its end to the channel, so such an answer
 * ends only when the object is destroyed.
 */
#include "metrics/http_answer.h"

#include <cstdio>

#include "metrics/answer_channel.h"

namespace smd::metrics {

namespace {

// Parts gather to about this before they go out as one chunk: few small
// writes, little held per download.
constexpr std::size_t kChunkBytes = 16 * 1024;

// `framing` is the header line that tells the client where the body ends, with its line break, or
// empty when closing the connection marks the end.
std::string head_text(const HttpResponse& response, bool keep_alive, const std::string& framing) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     http_reason(response.status) + "\r\nContent-Type: " + response.content_type +
                     "\r\n" + framing + "X-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return text;
}

}  // namespace

const char* http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      break;
  }
  return "Internal Server Error";
}

std::string serialize_response(const HttpResponse& response, bool keep_alive) {
  return head_text(response, keep_alive,
                   "Content-Length: " + std::to_string(response.body.size()) + "\r\n") +
         response.body;
}

HttpAnswer::HttpAnswer(std::shared_ptr<AnswerChannel> channel, bool keep_alive, bool http10)
    : channel_(std::move(channel)), keep_alive_(keep_alive && !http10), http10_(http10) {}

HttpAnswer::~HttpAnswer() {
  // Whatever is still gathered is dropped here. A send() that went out also comes this way, and
  // its earlier finish() stands.
  if (!started_ || failed_) {
    channel_->finish(false);
    return;
  }
  bool sent = flush();
  // HTTP/1.0 has no chunks: its answer ends with the connection.
  if (sent && !http10_) {
    // The chunk of size zero marks the end of a chunked body; without it the client would take the
    // answer as cut short.
    pending_ = "0\r\n\r\n";
    sent = flush();
  }
  // For HTTP/1.0 this is false even when everything was sent, because closing the connection is
  // what ends the body.
  channel_->finish(sent && !http10_);
}

void HttpAnswer::send(const HttpResponse& response) {
  if (started_) return;
  started_ = true;
  failed_ = !channel_->put(serialize_response(response, keep_alive_));
  if (!failed_) {
    channel_->finish(keep_alive_);
    failed_ = true;  // nothing more to send: the destructor leaves it as it is
  }
}

bool HttpAnswer::begin(const HttpResponse& head) {
  // A repeated begin() sends no second head and only tells whether the answer can go on.
  if (started_) return !failed_;
  started_ = true;
  pending_ = head_text(head, keep_alive_, http10_ ? "" : "Transfer-Encoding: chunked\r\n");
  return flush();
}

bool HttpAnswer::write(std::string_view part) {
  if (failed_ || !started_) return false;
  body_.append(part);
  // True may only mean that the part was gathered: below 16384 bytes nothing is put yet.
  return body_.size() < kChunkBytes || flush();
}

void HttpAnswer::abort() { failed_ = true; }

bool HttpAnswer::cancelled() const { return channel_->cancelled(); }

// The head if not yet sent, and the body gathered so far as one chunk.
bool HttpAnswer::flush() {
  if (failed_) return false;
  // An empty body must not be framed, as its size line of 0 would end the answer early.
  if (!body_.empty()) {
    if (http10_) {
      pending_ += body_;
    } else {
      char size[24];
      // Chunk sizes are hexadecimal: 16384 bytes are announced as 4000.
      std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
      pending_ += size;
      pending_ += body_;
      pending_ += "\r\n";
    }
    body_.clear();
  }
  if (pending_.empty()) return true;
  std::string out;
  out.swap(pending_);
  if (!channel_->put(std::move(out))) failed_ = true;
  return !failed_;
}

}  // namespace smd::metrics
