#include "poll/serial_line_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/errors.h"
#include "base/lock_holder.h"

namespace smd::poll {

namespace {

// Opening a tty with O_NONBLOCK neither waits for carrier nor changes its
// settings; EBUSY is a tty another process holds with TIOCEXCL.
UniqueFd open_line(const std::string& port) {
  return UniqueFd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

std::string holder_of(const std::string& port) {
  const std::optional<pid_t> pid = flock_holder(port);
  return pid ? describe_process(*pid) : std::string("another process");
}

}  // namespace

std::optional<SerialLineLock> SerialLineLock::take(const std::string& port,
                                                   const std::string& where) {
  UniqueFd fd = open_line(port);
  const bool opened = static_cast<bool>(fd);
  if (!opened && errno != EBUSY) return std::nullopt;
  if (!opened || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (opened && errno != EWOULDBLOCK) return std::nullopt;
    throw TransportError(where + ": in use by " + holder_of(port) +
                         "; a line is polled by one process at a time: stop the other one "
                         "(systemctl stop smd-host, when it is the service)");
  }
  return SerialLineLock(std::move(fd));
}

std::optional<std::string> serial_line_user(const std::string& port) {
  UniqueFd fd = open_line(port);
  if (!fd) {
    if (errno == EBUSY) return holder_of(port);
    return std::nullopt;  // not there, not ours to open: the poll says why
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::nullopt;  // closing lets it go
  if (errno != EWOULDBLOCK) return std::nullopt;
  return holder_of(port);
}

}  // namespace smd::poll
