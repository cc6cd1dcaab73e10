#pragma once

#include <chrono>

#include "base/deadline.h"
#include "publish/publish_namespace.h"

// When to try the broker again: at once at the start, then after a delay
// that doubles with each failed attempt up to the longest, and back to the
// first once a connection was up, so a broker that restarts is found again
// quickly and one that stays away is not hammered. The time is an
// argument; the policy never reads a clock.
namespace smd::publish {

class ReconnectPolicy {
 public:
  using Clock = Deadline::Clock;

  ReconnectPolicy(std::chrono::milliseconds first, std::chrono::milliseconds longest);

  // An attempt is due at `now` (the first, or one the publisher chose to
  // make at once, as after leaving a session on purpose).
  void start(Clock::time_point now);
  // The broker accepted a connection: the back-off starts over.
  void connected() { delay_ = first_; }
  bool due(Clock::time_point now) const { return retry_.expired(now); }
  const Deadline& retry() const { return retry_; }
  // The wait after the next failure.
  std::chrono::milliseconds delay() const { return delay_; }

  // An attempt got no connection, or a connection ended; `was_up`: it had
  // been accepted by the broker, so the back-off starts over.
  void failed(Clock::time_point now, bool was_up = false);

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  std::chrono::milliseconds delay_;
  Deadline retry_;
};

}  // namespace smd::publish
