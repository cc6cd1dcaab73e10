/*
 * Works out how many bytes a broker may have sent by a given moment: what its acknowledgements
 * explain, plus a token bucket fed by the subscriptions. A new attempt empties the bucket, a
 * subscription enlarges it, and a check refills it by time before charging it for bytes not yet
 * paid for.
 */
#include "publish/incoming_allowance.h"

#include <algorithm>

namespace smd::publish {

BrokerAllowance::BrokerAllowance(int keep_alive_s, IncomingAllowance base,
                                 SubscriptionAllowance per_subscription)
    : keep_alive_s_(keep_alive_s), base_(base), per_subscription_(per_subscription) {}

void BrokerAllowance::connecting(Clock::time_point now) {
  connected_at_ = refilled_at_ = now;
  packets_ = 0;
  subscriptions_ = 0;
  credit_ = 0;
  charged_ = 0;
}

void BrokerAllowance::subscribed(Clock::time_point now) {
  // Time already past is credited at the old count, before the new subscription raises the rate
  // and the capacity.
  refill(now);
  ++subscriptions_;
  credit_ += static_cast<double>(per_subscription_.burst_bytes);
}

void BrokerAllowance::refill(Clock::time_point now) {
  if (now <= refilled_at_) return;
  const double elapsed_s = std::chrono::duration<double>(now - refilled_at_).count();
  const auto n = static_cast<double>(subscriptions_);
  const double capacity = n * static_cast<double>(per_subscription_.burst_bytes);
  credit_ = std::min(capacity,
                     credit_ + n * static_cast<double>(per_subscription_.bytes_per_s) * elapsed_s);
  refilled_at_ = now;
}

std::uint64_t BrokerAllowance::limit(Clock::time_point now, std::uint64_t received) {
  const auto up_s = std::chrono::duration_cast<std::chrono::seconds>(now - connected_at_).count();
  const std::uint64_t owed = base_.limit(packets_, up_s, keep_alive_s_);
  if (subscriptions_ == 0) return owed;
  refill(now);
  // Bytes beyond what the acknowledgements explain are the subscriptions',
  // taken from the credit as far as it goes: what it cannot cover is
  // beyond the limit.
  const std::uint64_t beyond = received > owed ? received - owed : 0;
  // `charged_` remembers what was paid, so the same total seen twice is charged once. With 1000
  // bytes beyond and 262144 of credit, 1000 move from credit to charged and the sum returned stays
  // the same.
  if (beyond > charged_) {
    const double taken = std::min(static_cast<double>(beyond - charged_), credit_);
    credit_ -= taken;
    charged_ += static_cast<std::uint64_t>(taken);
  }
  return owed + charged_ + static_cast<std::uint64_t>(std::max(0.0, credit_));
}

}  // namespace smd::publish
