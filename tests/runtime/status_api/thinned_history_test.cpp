// The chart's read of the history: every row of the device in the range,
// thinned; and a read nobody waits for any more ends early, so a stop does
// not wait for a week of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "records/record_time.h"
#include "status_api/history_chart.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace smd::status_api {
namespace {

constexpr int kRows = 10000;
constexpr std::int64_t kStart = 1'798'000'000'000;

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
  const TimeRange range{kStart, kStart + (kRows - 1) * 1000LL};
  int asked = 0;
  const std::optional<ChartBuckets> chart =
      thinned_history(*store, 7, range, [&] { return ++asked > 0; });
  ASSERT_TRUE(chart.has_value());
  EXPECT_EQ(chart->rows(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(chart->buckets().size(), ChartBuckets::kMostBuckets);
  EXPECT_EQ(asked, kRows / static_cast<int>(kRowsBetweenAsks));
  const auto& names = chart->signals();
  const auto flow =
      static_cast<std::size_t>(std::find(names.begin(), names.end(), "val_0500") - names.begin());
  ASSERT_LT(flow, names.size());
  double greatest = 0;
  for (const auto& [index, bucket] : chart->buckets()) {
    greatest = std::max(greatest, bucket.signals[flow].max);
  }
  EXPECT_EQ(greatest, kRows - 1.0);  // device 8's rows are not in it

  asked = 0;
  const std::optional<ChartBuckets> dropped =
      thinned_history(*store, 7, range, [&] { return ++asked < 1; });
  EXPECT_FALSE(dropped.has_value());
  EXPECT_EQ(asked, 1) << "read on after the first answer said not wanted";
}

}  // namespace
}  // namespace smd::status_api
