#include "poll/round_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using smd::poll::RoundStats;

namespace {

RoundStats::Duration from_ms(double ms) {
  return std::chrono::duration_cast<RoundStats::Duration>(
      std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

// Round times span sub-millisecond pty rounds to multi-second timeouts.
TEST(RoundStats, QuantilesStayWithinTwoPercentOfTheExactSample) {
  std::mt19937 random(7);
  std::lognormal_distribution<double> round_ms(0.0, 2.0);
  RoundStats stats;
  std::vector<double> samples;
  for (int i = 0; i < 20000; ++i) {
    const double ms = std::chrono::duration<double, std::milli>(from_ms(round_ms(random))).count();
    samples.push_back(ms);
    stats.add_completed(from_ms(ms));
  }
  std::sort(samples.begin(), samples.end());
  for (double q : {0.5, 0.95, 0.99}) {
    const double exact = samples[static_cast<std::size_t>(std::ceil(q * samples.size())) - 1];
    EXPECT_NEAR(stats.quantile_ms(q), exact, exact * 0.02 + 1e-6) << "q = " << q;
  }
  EXPECT_DOUBLE_EQ(stats.max_ms(), samples.back());
  EXPECT_LE(stats.quantile_ms(1.0), stats.max_ms());
}

TEST(RoundStats, CountsAndEmptyQuantiles) {
  RoundStats stats;
  EXPECT_EQ(stats.quantile_ms(0.5), 0.0);
  stats.add_failed(smd::poll::FailureCause::crc);
  // No round completed: no round times of 0 ms in the summary.
  EXPECT_EQ(stats.summary(7, std::chrono::seconds(1)),
            "device 7: 0 rounds completed, 1 failed, 0 timeouts");
  stats.add_timeouts(3);
  stats.add_completed(from_ms(12.0));
  EXPECT_EQ(stats.rounds(), 2u);
  EXPECT_EQ(stats.timeouts(), 3u);
  EXPECT_NEAR(stats.quantile_ms(0.5), 12.0, 12.0 * 0.02);
}

// A round stretched to 19.7 s by a dripping peer, and one of three hours:
// the histogram reaches about 46 minutes, and beyond it a quantile is the
// longest round, never the edge of the last bucket.
TEST(RoundStats, LongRoundsKeepTheirQuantile) {
  EXPECT_GT(RoundStats::top_ms(), 45 * 60 * 1000.0);
  for (const double ms : {19700.0, 40 * 60 * 1000.0, 3 * 3600 * 1000.0}) {
    RoundStats stats;
    stats.add_completed(from_ms(ms));
    EXPECT_NEAR(stats.quantile_ms(0.5), ms, ms * 0.02) << ms;
    EXPECT_NEAR(stats.quantile_ms(0.95), ms, ms * 0.02) << ms;
  }
}

// A rate over one round would only restate that round's time.
TEST(RoundStats, SummaryGivesARateOnlyOverSeveralRounds) {
  RoundStats stats;
  stats.add_completed(from_ms(12.0));
  EXPECT_EQ(stats.summary(7, std::chrono::milliseconds(12)).find("rounds/s"), std::string::npos)
      << stats.summary(7, std::chrono::milliseconds(12));
  stats.add_failed(smd::poll::FailureCause::timeout);
  EXPECT_NE(stats.summary(7, std::chrono::seconds(1)).find("; 2.00 rounds/s"), std::string::npos)
      << stats.summary(7, std::chrono::seconds(1));
}
