/*
 * Pairs an eventfd with a flag, so that repeated raises between two clears cost one write.
 */
#include "base/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace smd::base {

WakeEvent::WakeEvent(const std::string& owner) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) {
    throw std::runtime_error(owner +
                             ": cannot create its wake-up eventfd: " + std::strerror(errno));
  }
}

void WakeEvent::raise() {
  if (raised_) return;
  raised_ = true;
  const std::uint64_t one = 1;
  // Non-blocking: one write per clear() cannot overflow the counter.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::clear() {
  std::uint64_t count = 0;
  // One read takes the whole count and resets it to 0. When nothing was raised, the non-blocking
  // read fails with EAGAIN, which ends the loop.
  while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  raised_ = false;
}

}  // namespace smd::base
