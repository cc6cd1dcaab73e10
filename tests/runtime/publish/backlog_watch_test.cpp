// The backlog watch: a backlog that grew from one look to the next while
// the broker was there, beyond what two windows hold, is reported with the
// rate of acknowledgements over the period.
#include "publish/backlog_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One look: `unsent` records wait, `acknowledged` in all, broker `up`;
// the growth reported, if any (by how much, acknowledgements a second).
struct Look {
  std::int64_t unsent;
  std::uint64_t acknowledged;
  bool up;
  std::optional<std::int64_t> grown_by;
  long long per_s = 0;
};
struct BacklogCase {
  const char* name;
  std::vector<Look> looks;
};
void PrintTo(const BacklogCase& c, std::ostream* out) { *out << c.name; }

class BacklogWatchTest : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(BacklogWatchTest, ReportsABacklogThatGrowsWhileTheBrokerIsThere) {
  smd::publish::BacklogWatch watch(10s);  // windows of 100 records
  int index = 0;
  for (const Look& look : GetParam().looks) {
    SCOPED_TRACE("look " + std::to_string(index++));
    const std::optional<smd::publish::BacklogGrowth> growth =
        watch.look(look.unsent, look.acknowledged, look.up, 100);
    ASSERT_EQ(growth.has_value(), look.grown_by.has_value());
    if (!growth) continue;
    EXPECT_EQ(growth->unsent, look.unsent);
    EXPECT_EQ(growth->grown_by, *look.grown_by);
    EXPECT_EQ(growth->acknowledged_per_s, look.per_s);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BacklogWatchTest,
                         ::testing::Values(
                             // The first look has nothing to compare with.
                             BacklogCase{"GrowsLookAfterLook",
                                         {{1000, 0, true, std::nullopt},
                                          {1500, 5000, true, 500, 500},
                                          {2100, 9005, true, 600, 401}}},
                             BacklogCase{"ShrinkingOrEvenIsNoReport",
                                         {{1000, 0, true, std::nullopt},
                                          {900, 100, true, std::nullopt},
                                          {900, 200, true, std::nullopt}}},
                             // While the broker is away the backlog grows as it must: that is
                             // the failure report's to say.
                             BacklogCase{"NotWhileTheBrokerIsAway",
                                         {{1000, 0, false, std::nullopt},
                                          {2000, 0, false, std::nullopt},
                                          {3000, 0, true, 1000, 0}}},
                             // Within two windows it is what is in flight and about to go.
                             BacklogCase{"NotWithinTwoWindows",
                                         {{10, 0, true, std::nullopt},
                                          {150, 10, true, std::nullopt},
                                          {199, 20, true, std::nullopt},
                                          {200, 30, true, 1, 1}}}));

}  // namespace
