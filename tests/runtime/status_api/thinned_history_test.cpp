// The chart's read of the history: every row of the device in the range,
// thinned; and a read nobody waits for any more ends early, so a stop does
// not wait for a week of rows. A day or a week is read from the minute
// summary, in whole-minute parts that come to what the rows give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "records/record_time.h"
#include "status_api/history_chart.h"
#include "store/minute_summary.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace smd::status_api {
namespace {

constexpr int kRows = 10000;
// A multiple of 20 s but 40 s into a minute, so a span counted from here in whole hours or days
// starts and ends inside a minute.
constexpr std::int64_t kStart = 1'798'000'000'000;

// Saves 20,000 rows in one batch, one a second for each of devices 7 and 8. Device 7's val_0500 is
// the row's number, 0 to 9999, and device 8's is -1, so the count and the maximum tell what a
// chart has read.
std::unique_ptr<HistoryStore> filled(const TempFolder& folder) {
  auto store = HistoryStore::open(folder.file("history.db"), HistoryStore::Sync::normal);
  std::vector<PendingRecord> rows;
  for (int i = 0; i < kRows; ++i) {
    for (const std::uint32_t id : {7u, 8u}) {
      std::vector<unsigned char> bytes = smd_test::record_bytes(id, static_cast<std::uint16_t>(i));
      const float value = id == 7 ? static_cast<float>(i) : -1.0f;
      std::memcpy(bytes.data() + qv520::kVal0500Offset, &value, sizeof value);
      const auto at = SystemClock::time_point(std::chrono::milliseconds(kStart + i * 1000LL));
      rows.push_back(
          pending_record(id, kQV520RecordType, clock_text(at), bytes.data(), bytes.size()));
    }
  }
  EXPECT_EQ(store->save_batch(rows, 5000).outcome, HistoryStore::BatchResult::Outcome::saved);
  return store;
}

TEST(ThinnedHistory, ReadsEveryRowOfTheDeviceInTheRangeAndEndsEarlyWhenNotWanted) {
  TempFolder folder("smd-thinned");
  const std::unique_ptr<HistoryStore> store = filled(folder);
  // Both ends belong to the range: the last row lies exactly on the upper one, and without it the
  // count would be 9,999.
  const TimeRange range{kStart, kStart + (kRows - 1) * 1000LL};
  int asked = 0;
  const std::optional<ChartBuckets> chart =
      thinned_history(*store, 7, range, [&] { return ++asked > 0; });
  ASSERT_TRUE(chart.has_value());
  EXPECT_EQ(chart->rows(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(chart->buckets().size(), ChartBuckets::kMostBuckets);
  // The callback is asked once per kRowsBetweenAsks rows of device 7; counting device 8's rows as
  // well would double this.
  EXPECT_EQ(asked, kRows / static_cast<int>(kRowsBetweenAsks));
  const auto& names = chart->signals();
  const auto flow =
      static_cast<std::size_t>(std::find(names.begin(), names.end(), "val_0500") - names.begin());
  // A missing name makes flow equal to names.size(), and indexing a bucket's signals with it would
  // run past their end.
  ASSERT_LT(flow, names.size());
  double greatest = 0;
  for (const auto& [index, bucket] : chart->buckets()) {
    greatest = std::max(greatest, bucket.signals[flow].max);
  }
  EXPECT_EQ(greatest, kRows - 1.0);  // device 8's rows are not in it

  asked = 0;
  // The first question raises asked to 1, and 1 < 1 is false, so the read is refused at once and
  // gives no chart, not a partly filled one.
  const std::optional<ChartBuckets> dropped =
      thinned_history(*store, 7, range, [&] { return ++asked < 1; });
  EXPECT_FALSE(dropped.has_value());
  EXPECT_EQ(asked, 1) << "read on after the first answer said not wanted";
}

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 1440 * kMinute;

// Eight days of device 7 every 20 s (a spike, an hour without rows, a
// reading that is NaN), and of device 8 every 30 s.
std::unique_ptr<HistoryStore> eight_days(const TempFolder& folder) {
  auto store = HistoryStore::open(folder.file("history.db"), HistoryStore::Sync::normal);
  std::vector<PendingRecord> rows;
  const auto save = [&] {
    EXPECT_EQ(store->save_batch(rows, 5000).outcome, HistoryStore::BatchResult::Outcome::saved);
    rows.clear();
  };
  // Not on a row itself: 4,321 s is no multiple of 20 s. Rounding down below moves the spike to
  // 4,320 s into the fourth day, where device 7 has a row; an exact comparison would never match.
  constexpr std::int64_t kSpike = kStart + 3 * kDay + 4321'000;
  // Steps by 10 s, which divides both periods: at offset 0 both devices get a row, at 20 s only
  // device 7, at 30 s only device 8, at 60 s both again.
  for (std::int64_t at = kStart; at < kStart + 8 * kDay; at += 10'000) {
    const std::int64_t offset = at - kStart;
    const bool in_gap = offset >= 5 * kDay && offset < 5 * kDay + 60 * kMinute;
    for (const std::uint32_t id : {7u, 8u}) {
      if (id == 7 && (offset % 20'000 != 0 || in_gap)) continue;
      if (id == 8 && offset % 30'000 != 0) continue;
      std::vector<unsigned char> bytes = smd_test::record_bytes(id, 0);
      // Three neighbouring floats, copied in one go from val_0500 on. The first runs from 0 to 48
      // in steps of a half, far below the spike of 1e6, so the maximum shows whether the spike was
      // kept.
      float values[] = {static_cast<float>((offset / 1000) % 97) * 0.5f, -1.0f,
                        id == 7 ? 250.0f : 1.0f};
      if (id == 7 && at == kSpike - kSpike % 20'000) values[0] = 1e6f;
      if (id == 7 && offset == 6 * kDay) values[1] = std::numeric_limits<float>::quiet_NaN();
      std::memcpy(bytes.data() + qv520::kVal0500Offset, values, sizeof values);
      const auto time = SystemClock::time_point(std::chrono::milliseconds(at));
      rows.push_back(
          pending_record(id, kQV520RecordType, clock_text(time), bytes.data(), bytes.size()));
    }
    if (rows.size() >= 5000) save();
  }
  // The loop saves only on reaching 5,000 rows, so the remainder still has to be written here.
  save();
  return store;
}

// Fills two charts with the same parts, one from the rows and one from the minute summary, and
// compares them part by part. The rows serve as the reference.
TEST(ThinnedHistory, ADayOrAWeekFromTheMinuteSummaryComesToWhatItsRowsGive) {
  TempFolder folder("smd-thinned");
  const std::unique_ptr<HistoryStore> store = eight_days(folder);
  struct Case {
    const char* span;
    TimeRange range;
    std::int64_t part_minutes;
  };
  // Ends inside a minute, as "now" does; the week takes in the gap and the spike.
  const std::int64_t end = kStart + 7 * kDay + 12'345;
  // The last number is the expected part length in minutes: a day of 1,440 minutes in parts of 2
  // gives about 720 parts, a week of 10,080 in parts of 11 about 917.
  const Case cases[] = {
      {"day", {end - kDay, end}, 2},
      {"week", {end - 7 * kDay, end}, 11},
      {"day with the gap", {kStart + 4 * kDay + kDay / 2, kStart + 5 * kDay + kDay / 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    ChartBuckets from_rows = chart_parts(c.range);
    ChartBuckets from_minutes = chart_parts(c.range);
    ASSERT_TRUE(in_whole_minutes(from_rows));
    EXPECT_EQ(from_rows.bucket_ms(), c.part_minutes * kMinute);
    EXPECT_LE((from_rows.until_ms() - from_rows.since_ms()) / from_rows.bucket_ms(),
              static_cast<std::int64_t>(ChartBuckets::kMostBuckets));
    // The parts cover the whole range asked for and reach past its ends; until_ms is itself
    // outside the last part, so it must be strictly greater than the range's end.
    EXPECT_LE(from_rows.since_ms(), *c.range.since_ms);
    EXPECT_GT(from_rows.until_ms(), *c.range.until_ms);
    ASSERT_TRUE(thin_rows(*store, 7, from_rows, [] { return true; }));
    ASSERT_TRUE(thin_minutes(*store, 7, from_minutes, [] { return true; }));

    EXPECT_EQ(from_minutes.rows(), from_rows.rows());
    EXPECT_EQ(from_minutes.signals(), from_rows.signals());
    ASSERT_EQ(from_minutes.buckets().size(), from_rows.buckets().size());
    double greatest = 0;
    // Only parts with rows are in the map. With the sizes already equal, finding each index in the
    // other chart proves that both have the same parts.
    for (const auto& [index, part] : from_rows.buckets()) {
      const auto summed = from_minutes.buckets().find(index);
      ASSERT_NE(summed, from_minutes.buckets().end()) << "part " << index;
      EXPECT_EQ(summed->second.rows, part.rows) << "part " << index;
      ASSERT_EQ(summed->second.signals.size(), part.signals.size());
      for (std::size_t s = 0; s < part.signals.size(); ++s) {
        const ChartBuckets::Stat& want = part.signals[s];
        const ChartBuckets::Stat& got = summed->second.signals[s];
        EXPECT_EQ(got.count, want.count) << "part " << index << " signal " << s;
        // NaN never equals itself, so this also fails if the NaN reading gets into a part's
        // minimum or maximum.
        EXPECT_EQ(got.min, want.min) << "part " << index << " signal " << s;
        EXPECT_EQ(got.max, want.max) << "part " << index << " signal " << s;
        // Adding per minute first and then per part rounds differently from adding row by row, so
        // sums may differ by a billionth; counts, minima and maxima must match exactly.
        EXPECT_NEAR(got.sum, want.sum, 1e-9 * std::abs(want.sum)) << "part " << index;
      }
      greatest = std::max(greatest, part.signals[0].max);
    }
    if (std::string(c.span) == "week") {
      EXPECT_EQ(greatest, 1e6);  // the spike survives
    }
    if (std::string(c.span) == "day with the gap") {
      // An hour without rows is the 29 parts wholly inside it without a
      // point, not zeros.
      const auto parts = static_cast<std::size_t>((from_rows.until_ms() - from_rows.since_ms()) /
                                                  from_rows.bucket_ms());
      // The gap starts 40 s into a minute while parts start on whole minutes, so of the 30 parts
      // an hour could hold, one is split between the gap's two ends, and both of those pieces'
      // parts still have rows.
      EXPECT_EQ(parts - from_rows.buckets().size(), 29u);
    }
  }
}

TEST(ThinnedHistory, ADayIsReadFromTheSummaryAndAnHourFromTheRows) {
  TempFolder folder("smd-thinned");
  const std::unique_ptr<HistoryStore> store = eight_days(folder);
  const std::string path = folder.file("history.db");
  const std::int64_t end = kStart + 7 * kDay;
  const TimeRange day{end - kDay, end};
  const TimeRange hour{end - 60 * kMinute, end};
  // Opens the file anew for each read, so a later call sees what was deleted in between.
  const auto rows_of = [&](const TimeRange& range) {
    const auto reader = HistoryStore::open_read_only(path);
    const std::optional<ChartBuckets> chart =
        thinned_history(*reader, 7, range, [] { return true; });
    EXPECT_TRUE(chart.has_value());
    return chart ? chart->rows() : 0;
  };
  const std::size_t day_rows = rows_of(day);
  // A day at 20 s is 4,320 rows; with both ends included and the range widened to whole parts, the
  // count must be higher.
  ASSERT_GT(day_rows, static_cast<std::size_t>(kDay / 20'000));
  // The hour is not widened: 180 steps of 20 s with a row at both ends make 181.
  ASSERT_EQ(rows_of(hour), static_cast<std::size_t>(60 * kMinute / 20'000 + 1));
  // Rows taken away behind the store's back, the summary left: what a chart
  // still shows came from the summary.
  smd_test::run_sql(path, "DELETE FROM records WHERE data_id = 7");
  EXPECT_EQ(rows_of(day), day_rows);
  // The hour still gives a chart, only without rows; no chart at all would mean that the read was
  // dropped.
  EXPECT_EQ(rows_of(hour), 0u);

  const auto reader = HistoryStore::open_read_only(path);
  // A read nobody waits for ends early here too.
  int asked = 0;
  EXPECT_FALSE(thinned_history(*reader, 7, {end - 7 * kDay, end}, [&] { return ++asked < 1; }));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace smd::status_api
