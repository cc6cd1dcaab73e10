// When the broker is tried again: at once, then after a wait that doubles
// up to the longest, and from the first wait again after a connection.
#include "publish/reconnect_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

using smd::publish::ReconnectPolicy;
using namespace std::chrono_literals;

ReconnectPolicy::Clock::time_point at(std::chrono::milliseconds ms) {
  return ReconnectPolicy::Clock::time_point(std::chrono::hours(1) + ms);
}

// At `ms`, an attempt fails (or a connection ends, `was_up` when it had
// been accepted); the next one is due `retry_in` later.
struct Failure {
  std::chrono::milliseconds ms;
  bool was_up;
  std::chrono::milliseconds retry_in;
};
struct BackOffCase {
  const char* name;
  std::vector<Failure> failures;
};
void PrintTo(const BackOffCase& c, std::ostream* out) { *out << c.name; }

class ReconnectPolicyTest : public ::testing::TestWithParam<BackOffCase> {};

TEST_P(ReconnectPolicyTest, WaitsLongerAfterEachFailureUpToTheLongest) {
  ReconnectPolicy policy(1000ms, 5000ms);
  policy.start(at(0ms));
  EXPECT_TRUE(policy.due(at(0ms)));  // the first attempt at once
  int index = 0;
  for (const Failure& f : GetParam().failures) {
    SCOPED_TRACE("failure " + std::to_string(index++));
    policy.failed(at(f.ms), f.was_up);
    EXPECT_FALSE(policy.due(at(f.ms + f.retry_in - 1ms)));
    EXPECT_TRUE(policy.due(at(f.ms + f.retry_in)));
    EXPECT_EQ(*policy.retry().at(), at(f.ms + f.retry_in));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconnectPolicyTest,
                         ::testing::Values(BackOffCase{"DoublesUpToTheLongest",
                                                       {{0ms, false, 1000ms},
                                                        {1000ms, false, 2000ms},
                                                        {3000ms, false, 4000ms},
                                                        {7000ms, false, 5000ms},
                                                        {12000ms, false, 5000ms}}},
                                           BackOffCase{"StartsOverOnceAConnectionWasUp",
                                                       {{0ms, false, 1000ms},
                                                        {1000ms, false, 2000ms},
                                                        {3000ms, false, 4000ms},
                                                        {60000ms, true, 1000ms},
                                                        {61000ms, false, 2000ms}}},
                                           // A connection the broker never accepted (no CONNACK) is
                                           // an attempt that failed: the back-off goes on.
                                           BackOffCase{"AnAttemptThatNeverGotInKeepsBackingOff",
                                                       {{0ms, false, 1000ms},
                                                        {1000ms, false, 2000ms},
                                                        {3500ms, false, 4000ms}}}));

// A session left on purpose (a primary host gone offline) is tried again at
// once, and a failure after it waits the first delay, however long the
// back-off was before that session.
TEST(ReconnectPolicy, AnAcceptedConnectionStartsTheBackOffOver) {
  ReconnectPolicy policy(1000ms, 5000ms);
  policy.start(at(0ms));
  for (auto ms : {0ms, 1000ms, 3000ms}) policy.failed(at(ms));
  EXPECT_EQ(policy.delay(), 5000ms);
  policy.connected();
  policy.start(at(60000ms));
  EXPECT_TRUE(policy.due(at(60000ms)));
  policy.failed(at(60000ms));
  EXPECT_FALSE(policy.due(at(60999ms)));
  EXPECT_TRUE(policy.due(at(61000ms)));
}

}  // namespace
