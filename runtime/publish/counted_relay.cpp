/*
 * Shuttles bytes between the broker's socket and one end of a socket pair, with one string buffer
 * per direction. After attach() the caller repeats poll_set(), poll() and pass(); the fill of the
 * buffers decides which events are asked for, so a slow reader on one side holds back the other.
 * Once the broker's side ends, later passes only deliver what is left.
 */
#include "publish/counted_relay.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace smd::publish {

namespace {

// One read's worth.
constexpr std::size_t kChunk = 64 * 1024;
// The most held for the broker while its socket cannot take more: enough to
// keep a long round trip's window filled between two passes.
constexpr std::size_t kHeldForBroker = 1024 * 1024;

// Writes what it can of `pending` to `fd`; false on an error other than a full buffer.
bool flush(int fd, std::string& pending) {
  // True with bytes still pending means a full socket buffer. On false, errno is still send's, and
  // callers pass it on. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal.
  while (!pending.empty()) {
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pending.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// The buses' libmodbus contexts need descriptor numbers below FD_SETSIZE:
// the relay's own descriptors move above it where the limit allows.
int above_select_range(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return fd;
  // Takes the lowest free number from FD_SETSIZE up; if the process limit forbids that, the old
  // descriptor stays in use.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

}  // namespace

bool CountedRelay::attach(int library_fd, std::string& error) {
  close();
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    error = std::string("cannot make a socket pair: ") + std::strerror(errno);
    return false;
  }
  UniqueFd theirs(ends[1]);
  UniqueFd ours(above_select_range(ends[0]));
  // The duplicate must exist before dup3 below, which closes library_fd's hold on the TCP socket.
  // It shares the same open socket, connect in progress included.
  UniqueFd tcp(above_select_range(::fcntl(library_fd, F_DUPFD_CLOEXEC, 0)));
  if (!tcp || ::dup3(theirs.get(), library_fd, O_CLOEXEC) < 0) {
    error = std::string("cannot take over the broker's socket: ") + std::strerror(errno);
    return false;
  }
  ::fcntl(library_fd, F_SETFL, ::fcntl(library_fd, F_GETFL) | O_NONBLOCK);
  // Members change only from here on, so a failed attach leaves the relay detached.
  tcp_ = std::move(tcp);
  pair_ = std::move(ours);
  to_broker_.clear();
  to_library_.clear();
  received_ = 0;
  connected_ = false;
  ended_ = false;
  library_closed_ = false;
  return true;
}

void CountedRelay::close() {
  if (tcp_) {
    // Lingering for zero seconds makes the close a reset and discards unsent data.
    const linger abort{1, 0};
    ::setsockopt(tcp_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  tcp_.reset();
  pair_.reset();
  ended_ = false;
}

void CountedRelay::close_gracefully() {
  if (tcp_ && connected_) {
    // A single attempt without waiting; the shutdown then queues the end behind the bytes the
    // socket took.
    flush(tcp_.get(), to_broker_);
    ::shutdown(tcp_.get(), SHUT_WR);
  }
  tcp_.reset();
  pair_.reset();
  ended_ = false;
}

void CountedRelay::poll_set(pollfd* fds) const {
  short tcp_events = 0, pair_events = 0;
  // A non-blocking connect reports its outcome as writability.
  if (!connected_ || !to_broker_.empty()) tcp_events |= POLLOUT;
  // The broker is read again only when the last chunk has gone on, so to_library_ holds one chunk
  // at most.
  if (connected_ && to_library_.empty()) tcp_events |= POLLIN;
  if (to_broker_.size() < kHeldForBroker && !ended_ && !library_closed_) pair_events |= POLLIN;
  if (!to_library_.empty()) pair_events |= POLLOUT;
  // poll() skips a negative descriptor and clears its revents.
  fds[0] = pollfd{ended_ ? -1 : tcp_.get(), tcp_events, 0};
  fds[1] = pollfd{pair_.get(), pair_events, 0};
}

CountedRelay::Result CountedRelay::pass(const pollfd* fds, std::uint64_t allowed,
                                        int& system_error) {
  system_error = 0;
  if (!pair_) return Result::ended;
  // Result::ended was returned when it happened; from then on passes return open while the rest
  // drains.
  if (ended_) {
    if (flush(pair_.get(), to_library_) && to_library_.empty()) ::shutdown(pair_.get(), SHUT_WR);
    return Result::open;
  }
  // Shutting down the write side only after the buffer is empty lets libmosquitto read every byte
  // before the end. What does not fit now is left to the branch above.
  const auto end = [&](int error) {
    system_error = error;
    ended_ = true;
    tcp_.reset();
    if (flush(pair_.get(), to_library_) && to_library_.empty()) ::shutdown(pair_.get(), SHUT_WR);
    return Result::ended;
  };
  char buffer[kChunk];
  if (!connected_ && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(tcp_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return end(error);
    connected_ = true;
  }
  if (connected_ && to_library_.empty() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const ssize_t n = ::recv(tcp_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return end(0);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return end(errno);
    if (n > 0) {
      received_ += static_cast<std::uint64_t>(n);
      // The total since attach() is compared before the chunk is passed on. With 100000 allowed, a
      // first read of 65536 goes through; a second makes 131072 and is withheld.
      if (received_ > allowed) return Result::over;
      to_library_.assign(buffer, static_cast<std::size_t>(n));
    }
  }
  if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    // Flushing after each read empties the buffer again, so one pass can move more than the held
    // limit.
    while (to_broker_.size() < kHeldForBroker) {
      const ssize_t n = ::recv(pair_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) library_closed_ = true;
      if (n <= 0) break;
      to_broker_.append(buffer, static_cast<std::size_t>(n));
      if (connected_ && !flush(tcp_.get(), to_broker_)) return end(errno);
    }
  }
  // Also sends the chunk read from the broker in this same pass.
  flush(pair_.get(), to_library_);
  if (connected_ && !flush(tcp_.get(), to_broker_)) return end(errno);
  return Result::open;
}

}  // namespace smd::publish
