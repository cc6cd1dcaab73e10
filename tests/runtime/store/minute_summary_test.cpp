// The per-minute summary of each device's rows: what every insert adds to
// it, what retention takes from it, and how a chart reads it.
#include "store/minute_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "records/record_time.h"
#include "store/history_store.h"
#include "support/history_rows.h"
#include "support/minute_summary_rows.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::records;
using namespace smd::store;
using namespace smd_test;

constexpr std::int64_t kStart = 1'798'000'000'000;  // 40 s into a minute
constexpr std::int64_t kOnAMinute = kStart - 40'000;

PendingRecord reading_at(std::uint32_t id, std::int64_t time_ms, float val_0500, float val_0502,
                         std::uint16_t counter = 0) {
  std::vector<unsigned char> bytes = record_bytes(id, counter);
  std::memcpy(bytes.data() + qv520::kVal0500Offset, &val_0500, sizeof val_0500);
  std::memcpy(bytes.data() + qv520::kVal0502Offset, &val_0502, sizeof val_0502);
  const auto at = SystemClock::time_point(std::chrono::milliseconds(time_ms));
  return pending_record(id, kQV520RecordType, clock_text(at), bytes.data(), bytes.size());
}

TEST(MinuteSummary, EveryInsertAddsUpToWhatItsMinutesRowsGive) {
  TempFolder folder("minute-summary");
  const std::string path = folder.file("history.db");
  auto store = HistoryStore::open(path, HistoryStore::Sync::normal);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<PendingRecord> batch;
  for (int s = 0; s < 400; s += 7) {
    batch.push_back(reading_at(7, kStart + s * 1000LL, 10.0f + static_cast<float>(s % 13),
                               s == 140 ? kNaN : -2.5f * static_cast<float>(s)));
    batch.push_back(reading_at(8, kStart + s * 1500LL, 1e6f, 0.125f));
  }
  batch.push_back(reading_at(7, kStart + 99'000, 5000.0f, kNaN));  // a spike, in a batch
  batch.push_back(reading_at(7, -90'500, 1.0f, 2.0f));             // before 1970: minute -2
  PendingRecord unreadable_time = reading_at(7, kStart, 3.0f, 3.0f);
  unreadable_time.time = "not a time";
  batch.push_back(unreadable_time);
  PendingRecord other_type = reading_at(7, kStart, 4.0f, 4.0f);
  other_type.record_type = kQV520RecordType + 1;
  batch.push_back(other_type);
  PendingRecord restored = reading_at(8, kStart + 30'000, 7.0f, 7.0f);
  restored.restored = true;
  restored.restored_from_seq = 1;
  batch.push_back(restored);
  ASSERT_EQ(store->save_batch(batch, 1000).outcome, HistoryStore::BatchResult::Outcome::saved);
  // A record saved on its own, not in a batch, counts the same.
  const std::vector<unsigned char> alone = record_bytes(7, 99);
  ASSERT_TRUE(store->save(7, kQV520RecordType, kSavedTime, alone.data(), alone.size()));

  const SummaryRows kept = kept_summary(path);
  EXPECT_EQ(kept, summary_of_rows(path));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front()[0], "-2");
  // Neither the unreadable time nor the unknown record type is counted.
  EXPECT_EQ(select_text(path, "SELECT sum(rows) FROM minute_summary"),
            select_text(path, "SELECT count(*) - 2 FROM records"));
}

TEST(MinuteSummary, RetentionTakesTheMinutesWhoseRowsAreAllGone) {
  TempFolder folder("minute-summary");
  const std::string path = folder.file("history.db");
  auto store = HistoryStore::open(path, HistoryStore::Sync::normal);
  // Ten minutes of two devices, each half minute's rows saved a second
  // after the one before.
  for (int half = 0; half < 20; ++half) {
    std::vector<PendingRecord> batch;
    for (int s = 0; s < 30; s += 10) {
      const std::int64_t at = kOnAMinute + (half * 30 + s) * 1000LL;
      batch.push_back(reading_at(7, at, static_cast<float>(half), 0.0f));
      batch.push_back(reading_at(9, at, static_cast<float>(-half), 0.0f));
    }
    ASSERT_EQ(store->save_batch(batch, 1000, 1'000'000 + half).outcome,
              HistoryStore::BatchResult::Outcome::saved);
  }
  const std::int64_t first_minute = minute_of_ms(kOnAMinute);
  ASSERT_EQ(kept_summary(path).size(), 20u);

  // The age bound takes the rows of the first three minutes: their entries go.
  store->enforce(1'000'006, std::nullopt, false, 5);
  SummaryRows kept = kept_summary(path);
  EXPECT_EQ(kept, summary_of_rows(path));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(std::stoll(kept.front()[0]), first_minute + 3);

  // Then up to the middle of a minute: that minute keeps its entry, every
  // one of its rows counted; the minutes before it go.
  store->enforce(1'000'011, std::nullopt, false, 5);
  kept = kept_summary(path);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(std::stoll(kept.front()[0]), first_minute + 5);
  EXPECT_EQ(kept.front()[2], "6");
  EXPECT_EQ(summary_of_rows(path).front()[2], "3");

  // The size bound counts the summary's pages and takes all of it with the last row.
  store->enforce(std::nullopt, 0, false, 50);
  EXPECT_EQ(select_text(path, "SELECT count(*) FROM records"), (SummaryRows{{"0"}}));
  EXPECT_TRUE(kept_summary(path).empty());
}

TEST(MinuteSummary, AChartReadsOneEntryPerMinuteOfItsDeviceAndNoOtherDevices) {
  TempFolder folder("minute-summary");
  const std::string path = folder.file("history.db");
  auto store = HistoryStore::open(path, HistoryStore::Sync::normal);
  std::vector<PendingRecord> batch;
  for (std::uint32_t id = 1; id <= 50; ++id) {
    for (int minute = 0; minute < 30; minute += (id == 7 ? 3 : 1)) {
      batch.push_back(reading_at(id, kStart + minute * 60'000LL, static_cast<float>(id), 1.0f));
    }
  }
  ASSERT_EQ(store->save_batch(batch, 1000).outcome, HistoryStore::BatchResult::Outcome::saved);
  const std::int64_t first = minute_of_ms(kStart);
  std::vector<std::int64_t> minutes;
  store->visit_minutes(7, first, first + 29, [&](const MinuteSummary& entry) {
    minutes.push_back(entry.minute - first);
    EXPECT_EQ(entry.rows, 1u);
    EXPECT_EQ(entry.signals.at(0).min, 7.0);
    return true;
  });
  EXPECT_EQ(minutes, (std::vector<std::int64_t>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27}));

  // By the whole key, minute by minute: never a range of every device's entries.
  std::string plan;
  for (const auto& row : select_text(path, "EXPLAIN QUERY PLAN " + minute_summary_read_sql())) {
    plan += row.back() + "\n";
  }
  EXPECT_NE(plan.find("SEARCH s USING PRIMARY KEY (minute=? AND data_id=?)"), std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("SCAN s\n"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
