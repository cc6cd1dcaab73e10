#include "publish/publish_pace.h"

#include <algorithm>
#include <limits>

namespace smd::publish {

namespace {

// What one record costs: a second in nanoseconds, earned at `per_second`
// units a nanosecond.
constexpr std::int64_t kRecordCost = 1000000000;
// The burst a full bucket lets out, as a share of a second's pace: small
// enough for a subscriber's queue of a few dozen messages, large enough
// that a pace of hundreds a second is not a wake-up per record.
constexpr std::int64_t kBurstDivisor = 10;

std::int64_t nanoseconds(PublishPace::Clock::duration span) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
}

}  // namespace

PublishPace::PublishPace(std::uint32_t per_second)
    : per_second_(per_second),
      capacity_(std::max<std::int64_t>(1, per_second_ / kBurstDivisor) * kRecordCost),
      credit_(capacity_) {}

std::int64_t PublishPace::credit_at(Clock::time_point now) const {
  // A clock read earlier than the last one (callers that took `now` at
  // different points) adds nothing.
  if (!refilled_at_ || now <= *refilled_at_) return credit_;
  // Capped before multiplying: a long idle fills the bucket and no more.
  const std::int64_t to_full_ns = (capacity_ - credit_) / per_second_ + 1;
  const std::int64_t elapsed_ns = std::min(nanoseconds(now - *refilled_at_), to_full_ns);
  return std::min(capacity_, credit_ + elapsed_ns * per_second_);
}

bool PublishPace::allows(Clock::time_point now) {
  if (!limited()) return true;
  credit_ = credit_at(now);
  if (!refilled_at_ || now > *refilled_at_) refilled_at_ = now;
  if (credit_ < kRecordCost) return false;
  credit_ -= kRecordCost;
  return true;
}

std::uint64_t PublishPace::available(Clock::time_point now) const {
  if (!limited()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(credit_at(now) / kRecordCost);
}

PublishPace::Clock::time_point PublishPace::next_allowed(Clock::time_point now) const {
  if (!limited()) return now;
  const std::int64_t credit = credit_at(now);
  if (credit >= kRecordCost) return now;
  const Clock::time_point from = std::max(now, *refilled_at_);
  // Rounded up, so the token is there when the wait ends.
  const std::int64_t wait_ns = (kRecordCost - credit + per_second_ - 1) / per_second_;
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(wait_ns));
}

}  // namespace smd::publish
