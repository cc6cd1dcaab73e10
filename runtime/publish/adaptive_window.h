#pragma once

#include <chrono>
#include <cstddef>

#include "base/deadline.h"
#include "publish/publish_namespace.h"

// How many records may be in flight at once. A window's worth of
// acknowledgements is one round trip's measure. While records waited for
// room, a doubled window that brought clearly more acknowledgements per
// second is kept and doubled again; one that did not is where the link (or
// the broker) is the limit, so growing stops there, back at the smaller
// size if the larger one did worse. A lost connection halves it. The time
// is an argument; the window never reads a clock.
namespace smd::publish {

struct WindowLimits {
  std::size_t first = 0;          // the size it starts at, and never goes below
  std::size_t largest = 0;        // records
  std::size_t largest_bytes = 0;  // payload bytes in flight
};

class AdaptiveWindow {
 public:
  using Clock = Deadline::Clock;

  explicit AdaptiveWindow(const WindowLimits& limits);

  std::size_t size() const { return size_; }
  bool growing() const { return growing_; }
  // No room for another record with `in_flight` of them (`bytes` in all)
  // handed out.
  bool full(std::size_t in_flight, std::size_t bytes) const;
  // Records waited for room in this round: the window was the limit.
  void waited_for_room() { limited_ = true; }

  // A connection is up: rounds are measured anew, and it may grow again.
  void connected(Clock::time_point now);
  // `records` acknowledged at once (one PUBACK each, or one barrier that
  // covers many); a window's worth ends the round.
  void acknowledged(Clock::time_point now, std::size_t records = 1);
  // A connection that was up is gone.
  void lost();

 private:
  void end_round(Clock::time_point now);

  const WindowLimits limits_;
  std::size_t size_;
  bool limited_ = false;  // records waited for room in this round
  bool growing_ = true;   // it may still grow on this connection
  std::size_t round_acked_ = 0;
  Clock::time_point round_started_{};
  double last_round_rate_ = 0;  // acknowledgements per second; 0: no round yet
};

}  // namespace smd::publish
