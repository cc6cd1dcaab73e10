/*
 * Waits on a descriptor and a stop source in one poll(), going round again until the descriptor is
 * ready, the deadline passes, a stop is requested or poll() fails.
 */
#include "poll/stoppable_poll.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace smd::poll {

PollResult poll_until(int fd, short events, StopSource::Clock::time_point deadline,
                      const StopSource* stop) {
  using std::chrono::milliseconds;
  PollResult result;
  while (true) {
    if (stop != nullptr && stop->stop_requested()) {
      result.outcome = PollResult::Outcome::stopped;
      return result;
    }
    const auto now = StopSource::Clock::now();
    // Rounded up, so a wait never ends just before its deadline and spins.
    const auto left = std::chrono::ceil<milliseconds>(std::max(deadline - now, now - now));
    pollfd fds[2] = {{fd, events, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      result.outcome = PollResult::Outcome::failed;
      result.error = errno;
      return result;
    }
    if (fds[1].revents != 0) continue;  // the stop: reported above
    if (rc > 0) {
      result.outcome = PollResult::Outcome::ready;
      result.revents = fds[0].revents;
      return result;
    }
    // The wait is capped at 2^30 ms, about 12 days, so poll() can return 0 before a distant
    // deadline; the loop then waits again.
    if (StopSource::Clock::now() >= deadline) {
      result.outcome = PollResult::Outcome::timed_out;
      return result;
    }
  }
}

}  // namespace smd::poll
