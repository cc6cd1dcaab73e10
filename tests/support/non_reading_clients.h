#pragma once

// Clients that ask and never read, for the listener's tests and benchmarks.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/raw_http_client.h"

namespace raw_http {

// `count` clients that each pipeline `requests` copies of `request` and
// never read; one the server cuts off (a reset: it had unread requests)
// comes back at once, as the probe did. Stops, and closes all, when
// destroyed.
class NonReaders {
 public:
  NonReaders(int port, int count, const std::string& request, int requests) : port_(port) {
    for (int i = 0; i < requests; ++i) requests_ += request;
    for (int i = 0; i < count; ++i) clients_.push_back(open());
    thread_ = std::thread([this] { come_back(); });
  }
  ~NonReaders() {
    stop_ = true;
    thread_.join();
  }
  NonReaders(const NonReaders&) = delete;
  NonReaders& operator=(const NonReaders&) = delete;

 private:
  smd::base::UniqueFd open() const {
    smd::base::UniqueFd fd = connect_to(port_);
    if (fd) ::send(fd.get(), requests_.data(), requests_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  }

  void come_back() {
    const auto end = Clock::now() + std::chrono::seconds(120);  // a bound, should a test hang
    std::vector<pollfd> fds;
    while (!stop_ && Clock::now() < end) {
      fds.clear();
      for (const smd::base::UniqueFd& fd : clients_) fds.push_back({fd.get(), POLLRDHUP, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) clients_[i] = open();
      }
    }
  }

  int port_;
  std::string requests_;
  std::vector<smd::base::UniqueFd> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace raw_http
