/*
 * Relays TCP connections between loopback clients and a local port, with the delays and cuts the
 * constructor is given. One thread accepts clients and dials the upstream port for each; every
 * pair of sockets then gets a relay thread, which queues what it reads and closes both sockets
 * when it ends. The threads share an atomic stop flag and cut counter. Their waits for input last
 * at most 20 ms, so they notice the flag soon after the destructor sets it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A TCP proxy on 127.0.0.1 (port picked by the kernel) in front of a local
// port: it can hold every chunk back by a fixed delay in each direction, as
// a slow uplink does, and cut each connection once it has carried client
// bytes for so long, as a flaky one does.
class TcpProxy {
 public:
  using Clock = std::chrono::steady_clock;

  TcpProxy(int upstream_port, std::chrono::milliseconds delay,
           std::chrono::milliseconds cut_after = std::chrono::milliseconds(0))
      : upstream_port_(upstream_port), delay_(delay), cut_after_(cut_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = local(0);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the kernel choose a free port; getsockname then overwrites address
    // with the real one, which port_ keeps in host byte order.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses listener_ without a lock and needs it already
    // listening.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpProxy() {
    stop_ = true;
    // The acceptor is the only thread that adds to connections_, so it must have ended before the
    // loop below walks the vector.
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  int cuts() const { return cuts_.load(); }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  static sockaddr_in local(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = local(upstream_port_);
      if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      // From here the relay thread owns both descriptors and closes them. The thread object stays
      // in connections_ until the destructor joins it, even if its connection ended long before.
      connections_.emplace_back([this, client, upstream] { relay(client, upstream); });
    }
  }

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return, where SIGPIPE would end the whole test process.
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Both directions on one thread: reads are stamped and queued, and each
  // queue's chunks are written once they are due.
  void relay(int client, int upstream) {
    const int fds[2] = {client, upstream};
    std::deque<Chunk> queues[2];  // [0]: towards upstream, [1]: towards the client
    std::optional<Clock::time_point> first_forward;
    char buffer[65536];
    bool open = true;
    while (open && !stop_) {
      auto now = Clock::now();
      int timeout = 20;
      for (const auto& q : queues) {
        if (q.empty()) continue;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(q.front().due - now).count();
        // Sleeps until the earliest due chunk, within 0 to 20 ms: a chunk due in 7 ms gives 7, one
        // due in 50 ms gives 20, and one 3 ms overdue gives 0 rather than -3, which poll would
        // take as no time limit.
        timeout = std::max(0, std::min<int>(timeout, static_cast<int>(wait)));
      }
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      ::poll(p, 2, timeout);
      for (int side = 0; side < 2 && open; ++side) {
        // Hang-ups and errors also go on to recv, whose result of 0 or less ends the relay for
        // both directions.
        if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[side], buffer, sizeof buffer, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        // The delay is the same for every chunk and the clock never runs backwards, so each queue
        // is ordered by due time and checking its front is enough.
        queues[side].push_back(Chunk{Clock::now() + delay_, std::string(buffer, buffer + n)});
      }
      now = Clock::now();
      for (int side = 0; side < 2 && open; ++side) {
        while (!queues[side].empty() && queues[side].front().due <= now) {
          const std::string& bytes = queues[side].front().bytes;
          if (!send_all(fds[1 - side], bytes)) {
            open = false;
            break;
          }
          // Only client bytes that reached upstream start the cut timer, so a connection on which
          // the client stays silent is not cut.
          if (side == 0 && !first_forward) first_forward = Clock::now();
          queues[side].pop_front();
        }
      }
      // A cut_after_ of zero turns cutting off. With 500 ms and a first forward at 100 ms, the cut
      // comes at the first pass at or after 600 ms, dropping whatever is still queued.
      if (cut_after_.count() > 0 && first_forward && Clock::now() - *first_forward >= cut_after_) {
        ++cuts_;
        break;
      }
    }
    ::close(client);
    ::close(upstream);
  }

  int upstream_port_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds cut_after_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};
