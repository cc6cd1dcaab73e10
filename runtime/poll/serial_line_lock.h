#pragma once

#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "poll/poll_namespace.h"

// A serial line is one process's: two masters on one line answer each
// other's requests and garble both. The line is taken with an exclusive
// flock() on a descriptor of its own, which holds against root as well, and
// held for as long as the line is open; a second user is refused before it
// has changed the line's settings.
namespace smd::poll {

class SerialLineLock {
 public:
  // Locks the line at `port`: TransportError "<where>: in use by pid 1234
  // (smd-host) ..." when another process holds it; nullopt with errno when
  // the port cannot be opened at all (the caller's open reports that).
  static std::optional<SerialLineLock> take(const std::string& port, const std::string& where);
  SerialLineLock(SerialLineLock&&) noexcept = default;
  SerialLineLock& operator=(SerialLineLock&&) noexcept = default;

 private:
  explicit SerialLineLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Another process holds the line at `port`: who ("pid 1234 (smd-host)",
// or "another process" when it cannot be named); nullopt when the line is
// free. Looks without keeping the line (for `check`).
std::optional<std::string> serial_line_user(const std::string& port);

}  // namespace smd::poll
