/*
 * Turns the first stop request into two wake-ups, a condition variable for sleeping threads and an
 * eventfd for polling ones.
 */
#include "base/stop_source.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace smd::base {

StopSource::StopSource() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) {
    throw std::runtime_error(std::string("cannot make the stop event descriptor: ") +
                             std::strerror(errno));
  }
}

void StopSource::request_stop() {
  {
    // Without the mutex, the flag could change between a waiter's test and its sleep, and the
    // notify would be missed. Later requests return here, so the eventfd is written once.
    MutexLock lock(mutex_);
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  }
  woken_.notify_all();
  const std::uint64_t one = 1;
  // The counter only grows from 0 to 1 once; a full counter cannot happen.
  while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSource::wait_until(Clock::time_point deadline) const {
  MutexLock lock(mutex_);
  return !lock.wait_until(woken_, deadline, [this] { return stopped_.load(); });
}

}  // namespace smd::base
