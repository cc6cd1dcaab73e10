/*
 * Parses the head of an HTTP request from bytes that may arrive in pieces of any size. feed() cuts
 * them into lines and take_line() hands the first non-empty one to take_request_line() and later
 * ones to take_header(), until an empty line completes the request. A broken rule or limit ends in
 * refuse() with the status to answer. Once state_ is no longer incomplete, feed() consumes
 * nothing. Bodies are not read; headers that announce one are refused.
 */
#include "metrics/http_request.h"

#include <string.h>

#include <algorithm>
#include <cctype>

namespace smd::metrics {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool is_token(const std::string& text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
  });
}

}  // namespace

void HttpRequestParser::forget_authorization() {
  // Wiped before clear(), which only resets the length and would leave the credentials in the
  // buffer.
  explicit_bzero(request_.authorization.data(), request_.authorization.size());
  request_.authorization.clear();
}

HttpRequestParser::State HttpRequestParser::refuse(int status) {
  refusal_ = status;
  request_.keep_alive = false;
  return state_ = State::refused;
}

HttpRequestParser::State HttpRequestParser::feed(const char* data, std::size_t size) {
  // Counts this call's bytes only. The loop stops right after the head's last line break, so bytes
  // behind it are left to the caller.
  consumed_ = 0;
  while (state_ == State::incomplete && consumed_ < size) {
    const char c = data[consumed_++];
    ++head_bytes_;
    if (c == '\n') {
      // A bare line feed ends a line too; at most one carriage return is removed.
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      std::string line;
      line.swap(line_);
      take_line(line);
      continue;
    }
    line_.push_back(c);
    // Checked per byte, so no line grows past its bound in memory.
    if (!request_line_seen_ && line_.size() > limits_.request_line_bytes) return refuse(414);
    // This limit covers all lines together, line breaks included.
    if (head_bytes_ > limits_.head_bytes) return refuse(request_line_seen_ ? 431 : 414);
  }
  return state_;
}

HttpRequestParser::State HttpRequestParser::take_line(const std::string& line) {
  if (!request_line_seen_) {
    // RFC 9112: empty lines before the request line are ignored.
    if (line.empty()) return state_;
    return take_request_line(line);
  }
  if (line.empty()) return state_ = State::complete;
  if (++header_lines_ > limits_.header_lines) return refuse(431);
  return take_header(line);
}

HttpRequestParser::State HttpRequestParser::take_request_line(const std::string& line) {
  request_line_seen_ = true;
  const auto first = line.find(' ');
  // A missing first space passes npos on, so one test below covers both. "GET /metrics HTTP/1.1"
  // has its spaces at 3 and 12, which makes the target the 8 characters from 4.
  const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
    return refuse(400);
  }
  request_.method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);
  if (!is_token(request_.method) || target.empty() || target.front() != '/') return refuse(400);
  if (version == "HTTP/1.0") {
    http10_ = true;
    request_.http10 = true;
    request_.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    // "HTTP/2.0" gets 505, while text that is no HTTP version at all gets 400.
    return refuse(version.rfind("HTTP/", 0) == 0 ? 505 : 400);
  }
  const auto question = target.find('?');
  request_.path = target.substr(0, question);
  if (question != std::string::npos) request_.query = target.substr(question + 1);
  return state_;
}

HttpRequestParser::State HttpRequestParser::take_header(const std::string& line) {
  const auto colon = line.find(':');
  // The token check also refuses a space before the colon and a continuation line, which starts
  // with a space or tab.
  if (colon == std::string::npos || !is_token(line.substr(0, colon))) return refuse(400);
  const std::string name = lower(line.substr(0, colon));
  if (name == "authorization") {
    // Two would leave it open which one a login was checked against.
    if (!request_.authorization.empty()) return refuse(400);
    request_.authorization = trimmed(line.substr(colon + 1));
    return state_;
  }
  const std::string value = lower(trimmed(line.substr(colon + 1)));
  // The text is compared, not the number, so even "00" is refused.
  if (name == "content-length" && value != "0") return refuse(413);
  if (name == "transfer-encoding") return refuse(413);
  if (name == "connection") {
    if (value.find("close") != std::string::npos) request_.keep_alive = false;
    // HTTP/1.0 starts with keep_alive off and needs this header to turn it on; HTTP/1.1 can only
    // turn it off.
    if (http10_ && value.find("keep-alive") != std::string::npos) request_.keep_alive = true;
  }
  return state_;
}

}  // namespace smd::metrics
