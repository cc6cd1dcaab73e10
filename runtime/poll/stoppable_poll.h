#pragma once

#include <chrono>

#include "base/stop_source.h"
#include "poll/poll_namespace.h"

// A poll() on one descriptor that a stop ends at once.
namespace smd::poll {

struct PollResult {
  enum class Outcome { ready, timed_out, stopped, failed };
  Outcome outcome = Outcome::timed_out;
  short revents = 0;  // ready: what poll() found on the descriptor
  int error = 0;      // failed: errno
};

// Waits until `fd` has one of `events`, the deadline passes or `stop` (may
// be null) is requested; a stop already requested wins over a ready
// descriptor.
PollResult poll_until(int fd, short events, StopSource::Clock::time_point deadline,
                      const StopSource* stop);

}  // namespace smd::poll
