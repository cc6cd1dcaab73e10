/*
 * Binds a datagram socket at a given path and collects what arrives there on a background thread.
 * The constructor binds before it starts the thread, so a sender may write as soon as bound() is
 * true. The thread appends to a list under a mutex, and readers get a copy of it.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The datagrams a service manager would receive on the AF_UNIX datagram
// socket named in NOTIFY_SOCKET, in order.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (bound_) thread_ = std::thread([this] { receive(); });
  }
  ~NotifyListener() {
    // The thread must be joined before the close, or it could poll a closed or reused descriptor.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Messages holding `text` (one "KEY=value" line of a datagram).
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    // Adds one per datagram, however often the text occurs in it.
    for (const std::string& m : messages()) n += m.find(text) != std::string::npos;
    return n;
  }

 private:
  void receive() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice done_ when nothing arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      // One recv takes one whole datagram, so message boundaries hold; bytes past 4096 are
      // dropped.
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread thread_;
};
