#pragma once

#include <poll.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "publish/publish_namespace.h"

// Every byte between libmosquitto and the broker through our hands, so the
// bytes the broker sends are counted (and refused beyond a bound) before
// libmosquitto reads them: libmosquitto allocates an incoming packet whole
// once it has read its length, and would read a packet of any length.
//
// attach() takes over the TCP socket libmosquitto has just made (its
// connect still in progress): the socket moves to a descriptor of ours and
// one end of a socket pair takes its number, so libmosquitto, TLS included,
// goes on as before through the pair while pass() moves the bytes.
namespace smd::publish {

class CountedRelay {
 public:
  CountedRelay() = default;
  CountedRelay(const CountedRelay&) = delete;
  CountedRelay& operator=(const CountedRelay&) = delete;

  // False with errno's words when the descriptors cannot be made.
  bool attach(int library_fd, std::string& error);
  // Ends the broker's connection at once (a reset: nothing unread stays)
  // and closes our end of the pair, which libmosquitto then reads as the end.
  void close();
  // The orderly end: what libmosquitto wrote (its DISCONNECT) goes out,
  // then the broker's socket is shut down and closed without a reset.
  void close_gracefully();
  bool attached() const { return static_cast<bool>(pair_); }
  // libmosquitto closed its end and everything it wrote was forwarded.
  bool library_done() const { return library_closed_ && to_broker_.empty(); }

  enum class Result { open, ended, over };
  // The two entries to poll: [0] the broker's socket (-1 once it ended),
  // [1] our end of the pair.
  void poll_set(pollfd* fds) const;
  // Moves what poll() found ready, taking from the broker only while the
  // total stays within `allowed` bytes. `ended` once the broker's connection
  // failed or closed (errno in `system_error`, 0 for a close): what it sent
  // before still reaches libmosquitto, then the end (so it reads a TLS alert
  // and says what it was). `over` when the broker sent more than allowed.
  Result pass(const pollfd* fds, std::uint64_t allowed, int& system_error);

  std::uint64_t received() const { return received_; }
  // The broker's socket completed its connection.
  bool connected() const { return connected_; }

 private:
  UniqueFd tcp_;   // to the broker
  UniqueFd pair_;  // our end; libmosquitto has the other
  std::string to_broker_;
  std::string to_library_;
  std::uint64_t received_ = 0;
  bool connected_ = false;
  bool ended_ = false;  // the broker's side is closed; the pair's write side follows
  bool library_closed_ = false;
};

}  // namespace smd::publish
