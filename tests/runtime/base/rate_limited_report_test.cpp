#include "base/rate_limited_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using smd::base::RateLimitedReport;

namespace {

using Clock = RateLimitedReport::Clock;

struct Step {
  int at_s;               // seconds after the start
  const char* cause;      // nullptr: the cause clears
  bool report;            // expected: a message now
  std::uint64_t counted;  // expected: kept back since the last message (or left at a clear)
};

void run_steps(RateLimitedReport report, const std::vector<Step>& steps) {
  const Clock::time_point start{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.cause == nullptr) {
      EXPECT_EQ(report.cleared(), step.counted) << "step " << i;
      EXPECT_FALSE(report.active()) << "step " << i;
      continue;
    }
    const RateLimitedReport::Verdict verdict =
        report.occurred(step.cause, start + std::chrono::seconds(step.at_s));
    EXPECT_EQ(verdict.report, step.report) << "step " << i;
    EXPECT_EQ(verdict.kept_back, step.counted) << "step " << i;
    EXPECT_EQ(report.cause(), step.cause) << "step " << i;
  }
}

}  // namespace

// A cause is reported when it starts; repeats are kept back and counted; a
// lasting one is reported again once per interval with the count; a new
// cause or one that starts again after it cleared is reported at once.
TEST(RateLimitedReport, ReportsWhenACauseStartsAndCountsItsRepeats) {
  run_steps(RateLimitedReport(std::chrono::seconds(60)), {{0, "refused", true, 0},
                                                          {1, "refused", false, 0},
                                                          {30, "refused", false, 0},
                                                          {60, "refused", true, 2},
                                                          {61, "refused", false, 0},
                                                          {62, "timed out", true, 0},
                                                          {63, "timed out", false, 0},
                                                          {64, nullptr, false, 1},
                                                          {65, "timed out", true, 0}});
}

TEST(RateLimitedReport, WithoutAnIntervalALastingCauseIsReportedOnce) {
  run_steps(RateLimitedReport(), {{0, "no answer", true, 0},
                                  {100000, "no answer", false, 0},
                                  {200000, "no answer", false, 0},
                                  {200001, "CRC", true, 0},
                                  {200002, nullptr, false, 0},
                                  {200003, "CRC", true, 0}});
}
