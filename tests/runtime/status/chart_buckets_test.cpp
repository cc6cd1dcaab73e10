// The chart's thinning: however many rows a span holds, at most a thousand
// parts per signal, every row counted once, and a part's least and greatest
// value kept, so a short spike still shows.
#include "status/chart_buckets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace smd::status {
namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'798'000'000'000;  // some instant in 2026

struct SpanCase {
  const char* name;
  std::int64_t span_ms;
  std::int64_t poll_ms;  // one row per poll over the whole span
  std::size_t parts;
};

TEST(ChartBuckets, ASpanOfAnyLengthComesToAtMostAThousandPartsWithEveryRowCounted) {
  const SpanCase cases[] = {
      {"an hour at 1 s", kHour, 1000, 1000},
      {"an hour at 10 s", kHour, 10'000, 360},  // fewer rows than parts: one part a row
      {"a day at 1 s", 24 * kHour, 1000, 1000},
      {"a week at 5 s", 7 * 24 * kHour, 5000, 1000},
      {"a week at 10 min", 7 * 24 * kHour, 600'000, 1000},  // 1,008 rows
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChartBuckets chart(kStart, kStart + c.span_ms);
    const std::size_t a = chart.signal_index("a");
    const std::size_t b = chart.signal_index("b");
    std::size_t rows = 0;
    for (std::int64_t t = kStart; t < kStart + c.span_ms; t += c.poll_ms, ++rows) {
      std::vector<double> values(2);
      values[a] = static_cast<double>(rows);
      values[b] = -static_cast<double>(rows);
      chart.add(t, values);
    }
    EXPECT_EQ(chart.rows(), rows);
    EXPECT_EQ(chart.buckets().size(), c.parts);
    std::size_t counted = 0;
    double least = INFINITY;
    double greatest = -INFINITY;
    for (const auto& [index, bucket] : chart.buckets()) {
      counted += bucket.rows;
      ASSERT_EQ(bucket.signals.size(), 2u);
      EXPECT_EQ(bucket.signals[a].count, bucket.rows);
      EXPECT_LE(bucket.signals[a].min, bucket.signals[a].sum / bucket.signals[a].count);
      EXPECT_GE(bucket.signals[a].max, bucket.signals[a].sum / bucket.signals[a].count);
      least = std::min(least, bucket.signals[b].min);
      greatest = std::max(greatest, bucket.signals[a].max);
    }
    EXPECT_EQ(counted, rows);
    EXPECT_EQ(greatest, static_cast<double>(rows - 1));  // the last row's, kept
    EXPECT_EQ(least, -static_cast<double>(rows - 1));
  }
}

TEST(ChartBuckets, ASpikeInsideAPartShowsAsItsMaxAndNaNIsNoValue) {
  ChartBuckets chart(kStart, kStart + kHour, 10);  // parts of 6 minutes
  EXPECT_EQ(chart.bucket_ms(), 360'000);
  const std::size_t s = chart.signal_index("flow");
  for (std::int64_t t = kStart; t < kStart + kHour; t += 1000) {
    const bool spike = t == kStart + 1'234'000;
    chart.add(t, {spike ? 9999.0 : 1.0});
  }
  chart.add(kStart + 5000, {std::numeric_limits<double>::quiet_NaN()});
  const auto& part = chart.buckets().at(1'234'000 / 360'000);
  ASSERT_EQ(part.signals.size(), 1u);
  EXPECT_EQ(part.signals[s].max, 9999.0);
  EXPECT_EQ(part.signals[s].min, 1.0);
  // The NaN row is counted as a row, not as a value.
  EXPECT_EQ(chart.buckets().at(0).rows, 361u);
  EXPECT_EQ(chart.buckets().at(0).signals[s].count, 360u);
}

TEST(ChartBuckets, RowsOutsideTheSpanAreLeftOutAndSignalsAreBounded) {
  ChartBuckets chart(kStart, kStart + kHour);
  chart.signal_index("a");
  chart.add(kStart - 1, {1.0});
  chart.add(kStart + kHour, {1.0});  // the end is not in the span
  chart.add(kStart, {1.0});
  EXPECT_EQ(chart.rows(), 1u);
  for (std::size_t i = 0; i < ChartBuckets::kMostSignals + 10; ++i) {
    chart.signal_index("s" + std::to_string(i));
  }
  EXPECT_EQ(chart.signals().size(), ChartBuckets::kMostSignals);
  EXPECT_EQ(chart.signal_index("one too many"), ChartBuckets::npos);
  EXPECT_EQ(chart.signal_index("a"), 0u);
}

}  // namespace
}  // namespace smd::status
