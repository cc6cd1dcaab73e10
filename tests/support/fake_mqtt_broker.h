/*
 * Plays the server side of MQTT on one background thread, so a test can watch a client from
 * outside. The constructor listens and starts the thread, which takes one connection at a time,
 * cuts the byte stream into packets and answers according to the mode chosen. What it saw is read
 * from the test's thread while it runs: counters and flags are atomic, the lists are copied out
 * under a mutex. The waits on sockets are short polls, so that the destructor's stop flag is
 * noticed.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A broker that misbehaves on purpose, on 127.0.0.1 at a port the kernel
// picks: it speaks just enough MQTT 3.1.1 (CONNACK, PINGRESP, PUBACK) to
// show how a publisher copes with a peer that is not a real broker.
class FakeMqttBroker {
 public:
  enum class Mode {
    silent,    // CONNACK, then takes every PUBLISH and acknowledges none
    oversize,  // CONNACK, then a PUBLISH of 200 MB nobody subscribed to
    rounds,    // acknowledges everything it got once the client pauses `pause`
  };
  struct Publish {
    std::string topic;
    bool dup = false;
  };

  explicit FakeMqttBroker(Mode mode,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(50))
      : mode_(mode), pause_(pause) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0 for bind, so only getsockname can tell which one the kernel gave.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fake broker: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and port_ is set; a client may connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeMqttBroker() {
    // The flag has to come before the join, or serve() would loop on. The listener is closed only
    // after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  FakeMqttBroker(const FakeMqttBroker&) = delete;
  FakeMqttBroker& operator=(const FakeMqttBroker&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::uint64_t bytes_pushed() const { return bytes_pushed_.load(); }
  // The client closed the connection while the oversized packet was sent.
  bool cut_off_mid_packet() const { return cut_off_.load(); }
  std::vector<Publish> publishes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return publishes_;
  }
  // Rounds mode: how many messages were acknowledged at each pause.
  std::vector<std::size_t> rounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
  }

 private:
  void serve() {
    // A second client waits in the listen backlog until talk() has returned for the first.
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      talk(fd);
      ::close(fd);
    }
  }

  static bool send_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return; otherwise SIGPIPE could end the whole test process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void push_oversized(int fd) {
    // PUBLISH, QoS 0, remaining length 200,000,000 as MQTT's variable-length integer.
    std::uint32_t length = 200000000;
    std::vector<unsigned char> header = {0x30};
    // Seven bits go into each byte, lowest first, and the top bit says that more follow:
    // 200,000,000 becomes 0x80 0x84 0xAF 0x5F.
    do {
      unsigned char byte = length % 128;
      length /= 128;
      if (length > 0) byte |= 0x80;
      header.push_back(byte);
    } while (length > 0);
    if (!send_all(fd, header.data(), header.size())) return;
    const std::vector<unsigned char> zeros(64 * 1024, 0);
    while (!stop_ && bytes_pushed_ < 200000000) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
      // MSG_DONTWAIT keeps a client that stops reading from blocking the thread here; a full
      // socket buffer leads back to the poll, where stop_ is checked.
      const ssize_t n = ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      bytes_pushed_ += static_cast<std::uint64_t>(n);
    }
    cut_off_ = bytes_pushed_ < 200000000;
  }

  void talk(int fd) {
    std::vector<unsigned char> in;
    // Packet ids belong to this connection; those still open when it ends are dropped with it.
    std::vector<std::uint16_t> unacknowledged;
    unsigned char buffer[65536];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The timeout doubles as the pause detector: 0 means that the client sent nothing for
      // `pause_`.
      const int ready = ::poll(&p, 1, static_cast<int>(pause_.count()));
      if (ready == 0) {
        if (mode_ == Mode::rounds && !unacknowledged.empty()) {
          std::vector<unsigned char> acks;
          // One PUBACK per id, high byte first: id 258 gives 0x40 0x02 0x01 0x02. All go out in
          // one buffer.
          for (std::uint16_t id : unacknowledged) {
            acks.insert(acks.end(), {0x40, 0x02, static_cast<unsigned char>(id >> 8),
                                     static_cast<unsigned char>(id & 0xFF)});
          }
          {
            // The round is recorded before its acknowledgements leave, so a test that sees their
            // effect already finds it in rounds(). The lock ends before the send, which may block.
            std::lock_guard<std::mutex> lock(mutex_);
            rounds_.push_back(unacknowledged.size());
          }
          unacknowledged.clear();
          if (!send_all(fd, acks.data(), acks.size())) return;
        }
        continue;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      // TCP keeps no packet borders: one read can bring half a packet or several. Leftover bytes
      // stay in `in` for the next read.
      in.insert(in.end(), buffer, buffer + n);
      for (;;) {
        // Decodes the remaining length from at most four bytes after the type byte. For 0xC1 0x02
        // it is 65 + 2 * 128 = 321, and `at` ends at 3, the first byte of the body.
        std::size_t at = 1, multiplier = 1, length = 0;
        bool complete = false;
        while (at < in.size() && at <= 4) {
          length += (in[at] & 0x7F) * multiplier;
          multiplier *= 128;
          if ((in[at++] & 0x80) == 0) {
            complete = true;
            break;
          }
        }
        if (!complete || in.size() < at + length) break;
        const unsigned char type = in[0] >> 4;
        if (type == 1) {  // CONNECT
          const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
          if (!send_all(fd, connack, sizeof connack)) return;
          if (mode_ == Mode::oversize) {
            push_oversized(fd);
            return;
          }
        } else if (type == 3 && length >= 2) {  // PUBLISH
          const std::size_t topic_length = (in[at] << 8) | in[at + 1];
          Publish publish{std::string(in.begin() + static_cast<long>(at) + 2,
                                      in.begin() + static_cast<long>(at + 2 + topic_length)),
                          (in[0] & 0x08) != 0};
          const int qos = (in[0] >> 1) & 3;
          // Only QoS 1 and 2 carry a packet id, right behind the topic. Ids are collected in
          // silent mode too, but only rounds mode answers them.
          if (qos > 0) {
            const std::size_t id_at = at + 2 + topic_length;
            unacknowledged.push_back(static_cast<std::uint16_t>((in[id_at] << 8) | in[id_at + 1]));
          }
          std::lock_guard<std::mutex> lock(mutex_);
          publishes_.push_back(std::move(publish));
        } else if (type == 12) {  // PINGREQ
          const unsigned char pingresp[] = {0xD0, 0x00};
          if (!send_all(fd, pingresp, sizeof pingresp)) return;
        } else if (type == 14) {  // DISCONNECT
          return;
        }
        // Drops the whole packet, header included, so the next one starts at in[0]. Types not
        // handled above, such as SUBSCRIBE, are passed over without a reply.
        in.erase(in.begin(), in.begin() + static_cast<long>(at + length));
      }
    }
  }

  const Mode mode_;
  const std::chrono::milliseconds pause_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> bytes_pushed_{0};
  std::atomic<bool> cut_off_{false};
  // Guards publishes_ and rounds_; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<Publish> publishes_;
  std::vector<std::size_t> rounds_;
  std::thread thread_;
};
