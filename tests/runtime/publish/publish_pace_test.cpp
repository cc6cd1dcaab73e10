// The pace of records upward: a token bucket read at times given to it.
#include "publish/publish_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

namespace {

using smd::publish::PublishPace;
using namespace std::chrono_literals;

PublishPace::Clock::time_point at(std::chrono::milliseconds ms) {
  return PublishPace::Clock::time_point(std::chrono::hours(1) + ms);
}

// At `ms`, `tries` records ask; `allowed` of them may go, and the next one
// may go `next_in` later.
struct PaceStep {
  std::chrono::milliseconds ms;
  int tries, allowed;
  std::chrono::microseconds next_in;
};
struct PaceCase {
  const char* name;
  std::uint32_t per_second;
  std::vector<PaceStep> steps;
};
void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class PublishPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(PublishPaceTest, LetsOutItsRateAndSaysWhenTheNextMayGo) {
  const PaceCase& c = GetParam();
  PublishPace pace(c.per_second);
  int index = 0;
  for (const PaceStep& step : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    int allowed = 0;
    for (int i = 0; i < step.tries; ++i) allowed += pace.allows(at(step.ms)) ? 1 : 0;
    EXPECT_EQ(allowed, step.allowed);
    const auto next = pace.next_allowed(at(step.ms)) - at(step.ms);
    EXPECT_EQ(next, step.next_in);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishPaceTest,
    ::testing::Values(
        PaceCase{"UnlimitedNeverHolds", 0, {{0ms, 100000, 100000, 0us}, {1ms, 5, 5, 0us}}},
        // 100 a second: a burst of 10 (a tenth of a second), then one per 10 ms.
        PaceCase{"BurstOfATenthThenTheRate",
                 100,
                 {{0ms, 20, 10, 10000us},
                  {5ms, 1, 0, 5000us},
                  {10ms, 3, 1, 10000us},
                  {50ms, 10, 4, 10000us}}},
        // An idle while does not store more than the burst.
        PaceCase{"IdleKeepsNoMoreThanTheBurst",
                 100,
                 {{0ms, 10, 10, 10000us}, {10000ms, 50, 10, 10000us}}},
        // Below 10 a second, the burst is one record.
        PaceCase{"SlowPaceSendsOneAtATime",
                 2,
                 {{0ms, 3, 1, 500000us}, {499ms, 1, 0, 1000us}, {500ms, 2, 1, 500000us}}},
        // A time read before the last one adds nothing and takes nothing away.
        PaceCase{"EarlierTimeAddsNothing",
                 100,
                 {{100ms, 10, 10, 10000us}, {90ms, 1, 0, 20000us}, {110ms, 1, 1, 10000us}}}));

// What may go without waiting, read without taking it: a full burst, what
// is left of it, and what the rate earned back since.
TEST(PublishPace, SaysHowManyMayGoWithoutTakingThem) {
  PublishPace unlimited;
  EXPECT_GT(unlimited.available(at(0ms)), 1000000u);
  PublishPace pace(100);
  struct Case {
    std::chrono::milliseconds ms;
    int take;
    std::uint64_t available;
  };
  // Burst of 10; 4 taken leaves 6; 30 ms later 3 more, up to the burst.
  const Case cases[] = {{0ms, 0, 10}, {0ms, 4, 6}, {30ms, 0, 9}, {30ms, 9, 0}, {1000ms, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms.count()) + " ms, " + std::to_string(c.take) + " taken");
    for (int i = 0; i < c.take; ++i) EXPECT_TRUE(pace.allows(at(c.ms)));
    EXPECT_EQ(pace.available(at(c.ms)), c.available);
  }
}

// Over a long run the rate holds: 10 s at 100 a second, asked every
// millisecond, lets out one second's worth per second plus the first burst.
TEST(PublishPace, KeepsItsRateOverTime) {
  PublishPace pace(100);
  int allowed = 0;
  for (int ms = 0; ms <= 10000; ++ms) {
    while (pace.allows(at(std::chrono::milliseconds(ms)))) ++allowed;
  }
  EXPECT_EQ(allowed, 10 + 1000);
}

}  // namespace
