// When a pass's rows go under a barrier, by times given to the rule: at
// once unless the pace holds rows back, then once a second.
#include "sparkplug/barrier_rule.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using smd::sparkplug::barrier_due;
using smd::sparkplug::OpenBarrier;
using namespace std::chrono_literals;

TEST(BarrierRule, AtOnceUnlessThePaceHoldsThenOnceASecond) {
  const std::chrono::steady_clock::time_point opened(std::chrono::hours(1));
  struct Case {
    const char* name;
    bool covers_rows;
    std::uint64_t records;
    bool pace_holds;
    std::chrono::milliseconds since_opened;
    bool due;
  };
  const Case cases[] = {
      {"nothing written since the last", false, 0, false, 5000ms, false},
      {"nothing more may go: at once", true, 3, false, 0ms, true},
      {"only skipped rows, under the pace: at once", true, 0, true, 0ms, true},
      {"the pace holds, first DDATA young", true, 3, true, 999ms, false},
      {"the pace holds, first DDATA a second old", true, 3, true, 1000ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenBarrier open{c.covers_rows, c.records, opened};
    EXPECT_EQ(barrier_due(open, c.pace_holds, opened + c.since_opened), c.due);
  }
}

}  // namespace
