// The allowance of what a broker may send: a publisher that subscribes to
// nothing, and a client whose subscriptions bring commands and states.
#include "publish/incoming_allowance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct AllowanceCase {
  std::uint64_t received, packets;
  std::int64_t elapsed_s;
  bool allowed;
};

TEST(IncomingAllowance, CutsOffWhatNoPublisherIsSent) {
  const smd::publish::IncomingAllowance allowance;
  const std::vector<AllowanceCase> cases = {
      {4, 1, 0, true},                            // a CONNACK
      {600 * 1024, 0, 0, true},                   // a TLS handshake with a long chain
      {(1u << 20) + 64 * 10002, 10000, 0, true},  // ten thousand PUBACKs in TLS records
      {(1u << 20) + 64 * 10003 + 1, 10000, 0, false},
      {(1u << 20) + 64 * 4 + 1, 1, 30, true},  // pings over a keep-alive
      {64u << 20, 1, 0, false},                // the start of a 260 MB PUBLISH
  };
  for (const AllowanceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " bytes, " + std::to_string(c.packets) + " packets");
    EXPECT_EQ(allowance.allows(c.received, c.packets, c.elapsed_s, 30), c.allowed);
  }
}

using smd::publish::BrokerAllowance;
using namespace std::chrono_literals;

// At `ms` after the connection began, with `subscriptions` made at its
// start, the broker has sent `received` bytes beyond its acknowledgements;
// `allowed` says whether that is within the allowance.
struct Arrival {
  std::chrono::milliseconds ms;
  std::uint64_t received;
  bool allowed;
};
struct SubscriberCase {
  const char* name;
  int subscriptions;
  std::vector<Arrival> arrivals;
};
void PrintTo(const SubscriberCase& c, std::ostream* out) { *out << c.name; }

class SubscriberAllowanceTest : public ::testing::TestWithParam<SubscriberCase> {};

// Small numbers make the cases readable: no fixed part, a burst of 1000
// bytes and 100 bytes a second per subscription.
TEST_P(SubscriberAllowanceTest, TakesWhatTheSubscriptionsBringAndCutsAFlood) {
  const SubscriberCase& c = GetParam();
  BrokerAllowance allowance(60, smd::publish::IncomingAllowance{0, 0},
                            smd::publish::SubscriptionAllowance{1000, 100});
  const BrokerAllowance::Clock::time_point start(std::chrono::hours(1));
  allowance.connecting(start);
  for (int i = 0; i < c.subscriptions; ++i) allowance.subscribed(start);
  int index = 0;
  for (const Arrival& a : c.arrivals) {
    SCOPED_TRACE("arrival " + std::to_string(index++));
    const std::uint64_t limit = allowance.limit(start + a.ms, a.received);
    EXPECT_EQ(a.received <= limit, a.allowed) << "limit " << limit;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriberAllowanceTest,
    ::testing::Values(
        // The publisher's rule alone: nothing beyond the acknowledgements.
        SubscriberCase{"NoSubscriptionNoMessages", 0, {{0ms, 0, true}, {5000ms, 1, false}}},
        // A retained state and a few commands at once, then one a second.
        SubscriberCase{"ABurstThenASteadyTrickle",
                       1,
                       {{0ms, 900, true},
                        {1000ms, 1000, true},
                        {2000ms, 1100, true},
                        {3000ms, 1250, true},
                        {4000ms, 1300, true}}},
        SubscriberCase{"EachSubscriptionBringsItsOwnBurst", 2, {{0ms, 2000, true}}},
        // Quiet for an hour: the bucket holds a burst, not an hour's worth.
        SubscriberCase{"AQuietHourSavesNoMoreThanABurst",
                       1,
                       {{3600000ms, 1000, true}, {3600000ms, 2001, false}}},
        // Megabytes a second on one subscription are a flood.
        SubscriberCase{"AFloodIsCutOff",
                       1,
                       {{0ms, 1000, true}, {1000ms, 1100, true}, {2000ms, 1000000, false}}}));

TEST(SubscriberAllowance, ANewConnectionForgetsTheLastOnesSubscriptions) {
  BrokerAllowance allowance(60, smd::publish::IncomingAllowance{0, 0},
                            smd::publish::SubscriptionAllowance{1000, 100});
  const BrokerAllowance::Clock::time_point start(std::chrono::hours(1));
  allowance.connecting(start);
  allowance.subscribed(start);
  EXPECT_EQ(allowance.limit(start, 0), 1000u);
  allowance.connecting(start + 10s);
  EXPECT_EQ(allowance.subscriptions(), 0u);
  EXPECT_EQ(allowance.limit(start + 10s, 0), 0u);
}

// With the real budgets: two hours of a state and a command every second
// outgrow what a publisher alone is allowed, and a subscriber still takes
// them; a 64 MB packet on that subscription is still refused.
TEST(SubscriberAllowance, ALongRunOfCommandsOutgrowsThePublishersAllowanceAlone) {
  BrokerAllowance allowance(30);
  const BrokerAllowance::Clock::time_point start(std::chrono::hours(1));
  allowance.connecting(start);
  allowance.subscribed(start);
  std::uint64_t received = 0;
  bool all_taken = true;
  for (int s = 1; s <= 7200; ++s) {
    received += 2 * 300;
    all_taken = all_taken && received <= allowance.limit(start + std::chrono::seconds(s), received);
  }
  EXPECT_TRUE(all_taken);
  EXPECT_FALSE(smd::publish::IncomingAllowance().allows(received, 1, 7200, 30));
  EXPECT_LT(allowance.limit(start + 7201s, received), received + (64u << 20));
}

}  // namespace
