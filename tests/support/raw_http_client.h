#pragma once

// A client for the listener's tests that speaks HTTP over a plain socket,
// byte for byte, so a test can be the rude client a library never is: one
// that does not read, trickles, pipelines or hangs up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"

namespace raw_http {

using Clock = std::chrono::steady_clock;

inline smd::base::UniqueFd connect_to(int port) {
  smd::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

inline bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

inline bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What the server sent until it closed, one whole answer was in (by its
// Content-Length), or `within` passed.
inline std::string read_answer(int fd, std::chrono::milliseconds within) {
  std::string answer;
  const auto deadline = Clock::now() + within;
  char buffer[16384];
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!readable(fd, left)) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    const auto head_end = answer.find("\r\n\r\n");
    const auto length = answer.find("Content-Length: ");
    if (head_end != std::string::npos && length != std::string::npos && length < head_end &&
        answer.size() >= head_end + 4 + std::stoul(answer.substr(length + 16))) {
      break;
    }
  }
  return answer;
}

inline int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The body of a whole answer; empty when it is not whole.
inline std::string body_of(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  const auto length = answer.find("Content-Length: ");
  if (head_end == std::string::npos || length == std::string::npos || length > head_end) return "";
  const std::size_t size = std::stoul(answer.substr(length + 16));
  if (answer.size() < head_end + 4 + size) return "";
  return answer.substr(head_end + 4, size);
}

inline std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace raw_http
