#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "base/annotated_mutex.h"
#include "base/unique_fd.h"

// The one way a wait in this host learns that it should end. A stop, once
// requested, stays requested. Threads that sleep wait on it (wait_for,
// wait_until) and wake at once; threads that wait in poll() add fd() to
// their set, which becomes readable at the stop and stays so.
//
// request_stop() takes a mutex and writes to an eventfd: call it from a
// thread, never from a signal handler (signals are taken with sigwait).
namespace smd::base {

class StopSource {
 public:
  using Clock = std::chrono::steady_clock;

  StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  void request_stop();
  bool stop_requested() const { return stopped_.load(std::memory_order_acquire); }

  // Sleeps until the deadline or a stop; true when the time ran out
  // without a stop.
  bool wait_until(Clock::time_point deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> span) const {
    return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(span));
  }

  // Readable (POLLIN) from the stop on; never read from it.
  int fd() const { return event_.get(); }

 private:
  std::atomic<bool> stopped_{false};
  mutable Mutex mutex_;  // orders a stop against a waiter about to sleep
  mutable std::condition_variable woken_;
  UniqueFd event_;
};

}  // namespace smd::base
