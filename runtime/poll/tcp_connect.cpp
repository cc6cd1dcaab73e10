/*
 * Opens TCP connections for the transports and empties their sockets without waiting. Connecting
 * resolves the host, then tries its addresses in turn with non-blocking sockets, waiting in
 * poll_until() so that a stop or the deadline ends an attempt. The first socket to connect goes to
 * the caller, who then owns it; a failed one is closed here.
 */
#include "poll/tcp_connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "poll/stoppable_poll.h"

namespace smd::poll {

int connect_tcp_socket(const std::string& host, int port, const std::string& where,
                       std::chrono::milliseconds timeout, const StopSource* stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved == EAI_SYSTEM || resolved == EAI_MEMORY) {
    // Out of descriptors or memory while resolving: a shortage, not a bad name.
    if (found != nullptr) freeaddrinfo(found);
    // getaddrinfo() sets errno only for EAI_SYSTEM, so the memory shortage is given its own.
    if (resolved == EAI_MEMORY) errno = ENOMEM;
    return -1;
  }
  if (resolved != 0) {
    throw TransportError(where + ": cannot open: host name " + host + " does not resolve: " +
                         gai_strerror(resolved) + " (check the \"host\" setting)");
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  // One deadline for all addresses together, counted from after the name is resolved.
  const auto deadline = StopSource::Clock::now() + timeout;
  int error = ECONNREFUSED;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int s =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      error = errno;
      continue;
    }
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const PollResult waited = poll_until(s, POLLOUT, deadline, stop);
      if (waited.outcome == PollResult::Outcome::ready) {
        // Writable only means the attempt has ended; SO_ERROR tells whether it connected (0) or
        // why not.
        socklen_t length = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        rc = error == 0 ? 0 : -1;
      } else {
        error = waited.outcome == PollResult::Outcome::timed_out ? ETIMEDOUT
                : waited.outcome == PollResult::Outcome::stopped ? ECANCELED
                                                                 : waited.error;
        rc = -1;
      }
    } else if (rc != 0) {
      error = errno;
    }
    if (rc == 0) return s;
    ::close(s);
    // Only a stop ends the walk early. After other errors the next address is tried, and the last
    // error is the one reported.
    if (error == ECANCELED) break;
  }
  errno = error;
  return -1;
}

long drain_socket(int descriptor, std::size_t limit, std::vector<std::uint8_t>* kept) {
  std::uint8_t bytes[256];
  std::size_t drained = 0;
  // Checked before each read, so the total can pass the limit by up to 255 bytes: a limit of 1000
  // may take 4 x 256 = 1024.
  while (drained < limit) {
    const ssize_t n = ::recv(descriptor, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      if (kept != nullptr) kept->insert(kept->end(), bytes, bytes + n);
      continue;
    }
    // Reported even when bytes were read before the close; those are already in `kept`.
    if (n == 0) {
      errno = ECONNRESET;  // the peer closed the connection
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    break;
  }
  return static_cast<long>(drained);
}

}  // namespace smd::poll
