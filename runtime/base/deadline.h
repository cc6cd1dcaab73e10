#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>

// A moment something falls due, or none. Its owner arms it when the thing
// is due later, disarms it when nothing waits for it any more, and asks
// with a time of its own whether it expired: a deadline never reads a
// clock, so a rule built on it is tested with times given as arguments.
// One loop sleeps until the earliest of its deadlines (see earliest()).
namespace smd::base {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;
  explicit Deadline(Clock::time_point at) : at_(at) {}

  void arm(Clock::time_point at) { at_ = at; }
  void disarm() { at_.reset(); }
  bool armed() const { return at_.has_value(); }
  // Armed and reached: `now` at or after the moment.
  bool expired(Clock::time_point now) const { return at_ && now >= *at_; }
  std::optional<Clock::time_point> at() const { return at_; }

 private:
  std::optional<Clock::time_point> at_;
};

// The earliest of the armed deadlines, never later than `cap`.
inline Deadline::Clock::time_point earliest(Deadline::Clock::time_point cap,
                                            std::initializer_list<Deadline> deadlines) {
  for (const Deadline& deadline : deadlines) {
    if (deadline.armed()) cap = std::min(cap, *deadline.at());
  }
  return cap;
}

}  // namespace smd::base
