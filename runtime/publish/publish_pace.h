#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "publish/publish_namespace.h"

// The pace of records upward: a token bucket of `per_second` tokens a
// second, one per record, live and backlog alike, so a backlog after an
// outage reaches the broker no faster than its subscribers were said to
// take it. The bucket holds a tenth of a second's worth (at least one), so
// records leave in small bursts, never in a second's worth at once. A pace
// of 0 is no pace at all. The time is an argument: the pace never reads a
// clock. Credit is counted in whole units (a record costs a second's worth
// of nanoseconds, a nanosecond earns `per_second` units), so no rounding
// drifts the rate over a long run.
namespace smd::publish {

class PublishPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PublishPace(std::uint32_t per_second = 0);

  bool limited() const { return per_second_ > 0; }
  // Takes one record's token when there is one at `now`.
  bool allows(Clock::time_point now);
  // How many records may go at `now` without waiting (none taken): what a
  // caller reads ahead for. Unlimited without a pace.
  std::uint64_t available(Clock::time_point now) const;
  // When the next token is there: `now` itself when one is.
  Clock::time_point next_allowed(Clock::time_point now) const;

 private:
  std::int64_t credit_at(Clock::time_point now) const;

  std::int64_t per_second_;
  std::int64_t capacity_;
  std::int64_t credit_;
  std::optional<Clock::time_point> refilled_at_;
};

}  // namespace smd::publish
