#include "publish/reconnect_policy.h"

#include <algorithm>

namespace smd::publish {

namespace {

// Each failure doubles the wait: a broker down for a long time is tried a
// handful of times per longest retry, not once a first retry.
constexpr int kBackOffFactor = 2;

}  // namespace

ReconnectPolicy::ReconnectPolicy(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : first_(first), longest_(longest), delay_(first) {}

void ReconnectPolicy::start(Clock::time_point now) { retry_.arm(now); }

void ReconnectPolicy::failed(Clock::time_point now, bool was_up) {
  if (was_up) delay_ = first_;
  retry_.arm(now + delay_);
  delay_ = std::min(delay_ * kBackOffFactor, longest_);
}

}  // namespace smd::publish
