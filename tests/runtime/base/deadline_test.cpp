// The deadline a loop sleeps until: armed, disarmed, expired at times given
// to it, and the earliest of several.
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using smd::base::Deadline;
using namespace std::chrono_literals;

// Offsets count from one hour past the clock's epoch, so a negative one such as -50ms still lands
// after the epoch.
Deadline::Clock::time_point at(std::chrono::milliseconds ms) {
  return Deadline::Clock::time_point(std::chrono::hours(1) + ms);
}

TEST(Deadline, ExpiresAtItsMomentAndNotWhenDisarmed) {
  Deadline deadline;
  EXPECT_FALSE(deadline.armed());
  // No moment is set yet, so even a time 1000 seconds on must not count as past it.
  EXPECT_FALSE(deadline.expired(at(1'000'000ms)));
  deadline.arm(at(100ms));
  // The moment itself already counts as expired: 99ms is still before 100ms, while 100ms and 101ms
  // are not.
  EXPECT_FALSE(deadline.expired(at(99ms)));
  EXPECT_TRUE(deadline.expired(at(100ms)));
  EXPECT_TRUE(deadline.expired(at(101ms)));
  deadline.arm(at(200ms));  // armed again: the new moment alone counts
  EXPECT_FALSE(deadline.expired(at(150ms)));
  deadline.disarm();
  // 300ms lies past the 200ms armed last, so the false can only come from the disarm.
  EXPECT_FALSE(deadline.expired(at(300ms)));
}

TEST(Deadline, EarliestTakesTheFirstArmedOneAndNeverPassesTheCap) {
  struct Case {
    const char* name;
    Deadline a, b, c;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"none armed: the cap", Deadline(), Deadline(), Deadline(), 500ms},
      {"the earliest of three", Deadline(at(300ms)), Deadline(at(100ms)), Deadline(at(200ms)),
       100ms},
      {"unarmed ones left out", Deadline(), Deadline(at(400ms)), Deadline(), 400ms},
      {"all later than the cap", Deadline(at(600ms)), Deadline(at(700ms)), Deadline(), 500ms},
      {"one already past", Deadline(at(-50ms)), Deadline(at(100ms)), Deadline(), -50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the cap at 500ms, armed moments of 600ms and 700ms give 500ms; -50ms comes back
    // unchanged.
    EXPECT_EQ(smd::base::earliest(at(500ms), {c.a, c.b, c.c}), at(c.expected));
  }
}

}  // namespace
