// The history writer's schedule, driven by a clock the test moves: commits
// and housekeeping passes happen when that clock says, not when the
// machine's clock does, so a test of the writer makes the same writes in
// every run. Records gather for the commit interval and go in one commit,
// with the acknowledged seqs handed over meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "store/history_clock.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "support/history_rows.h"
#include "support/manual_writer_clock.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::store;
using namespace smd_test;
using namespace std::chrono_literals;

using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kStartS = 1797600000;

std::int64_t count_rows(const std::string& path) {
  return std::stoll(select_text(path, "SELECT count(*) FROM records")[0][0]);
}

class WriterSchedule : public ::testing::Test {
 protected:
  void SetUp() override { path_ = folder_.file("history.db"); }

  // The wall clock as the steady one: an hour on one is an hour on the other.
  HistoryWriterOptions options() {
    HistoryWriterOptions o;
    o.steady = steady_;
    o.clock = std::make_shared<HistoryClock>(
        [s = steady_] {
          return 1797600000000 +
                 std::chrono::duration_cast<std::chrono::milliseconds>(s->now().time_since_epoch())
                     .count();
        },
        [s = steady_] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(s->now().time_since_epoch())
              .count();
        });
    return o;
  }

  void save_rows(HistoryWriter& writer, std::uint32_t data_id, int count) {
    for (int i = 0; i < count; ++i) {
      const std::vector<unsigned char> bytes = record_bytes(data_id, static_cast<std::uint16_t>(i));
      ASSERT_TRUE(writer.save(data_id, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
    }
  }

  TempFolder folder_{"writer-schedule"};
  std::string path_;
  std::shared_ptr<ManualWriterClock> steady_ = std::make_shared<ManualWriterClock>();
};

TEST_F(WriterSchedule, HousekeepingWaitsForTheWritersClock) {
  HistoryWriterOptions o = options();
  o.retention.max_age_s = 60;
  o.housekeeping_interval = 10min;
  HistoryWriter writer(HistoryStore::open(path_), o);
  save_rows(writer, 1, 5);
  ASSERT_TRUE(writer.flush(30s));
  // Nearly ten minutes old by the writer's clock, but its next pass is not
  // due yet: a record saved now passes the point where the writer would
  // have run it, and the old rows are still there.
  steady_->advance(10min - 1ms);
  save_rows(writer, 2, 1);
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(count_rows(path_), 6);
  EXPECT_EQ(writer.counts().retention_deleted, 0u);
  steady_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return writer.counts().retention_deleted == 5; }));
  EXPECT_EQ(count_rows(path_), 1);
}

// Each row is dated by the commit that saved it: the records of one
// interval share it, whoever queued them when.
TEST_F(WriterSchedule, RecordsOfOneIntervalGoInOneCommitWhenItEnds) {
  HistoryWriterOptions o = options();
  o.commit_interval = 2s;
  o.housekeeping_interval = 1h;
  HistoryWriter writer(HistoryStore::open(path_), o);
  save_rows(writer, 1, 2);
  steady_->advance(1s);
  save_rows(writer, 2, 1);
  steady_->advance(1s - 1ms);
  save_rows(writer, 1, 1);
  EXPECT_EQ(count_rows(path_), 0);
  steady_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return count_rows(path_) == 4; }));
  EXPECT_EQ(select_text(path_, "SELECT DISTINCT saved_at FROM records"),
            (Rows{{std::to_string(kStartS + 2)}}));
  // The next interval starts with the next record, not at the last commit.
  steady_->advance(10s);
  save_rows(writer, 2, 1);
  steady_->advance(2s);
  ASSERT_TRUE(eventually([&] { return count_rows(path_) == 5; }));
  EXPECT_EQ(select_text(path_, "SELECT saved_at FROM records ORDER BY row_id DESC LIMIT 1"),
            (Rows{{std::to_string(kStartS + 14)}}));
}

TEST_F(WriterSchedule, AFlushOrAFullBatchCommitsWithoutWaiting) {
  HistoryWriterOptions o = options();
  o.commit_interval = 5s;
  o.batch_records = 10;
  HistoryWriter writer(HistoryStore::open(path_), o);
  save_rows(writer, 1, 3);
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(count_rows(path_), 3);
  // Full batches go at once, without the clock moving. The rest goes with
  // the last full batch when it was queued before that commit, or when its
  // interval ends: which one depends on when the writer woke.
  save_rows(writer, 1, 25);
  ASSERT_TRUE(eventually([&] { return count_rows(path_) >= 23; }));
  steady_->advance(5s);
  ASSERT_TRUE(eventually([&] { return count_rows(path_) == 28; }));
  save_rows(writer, 1, 5);
  EXPECT_EQ(count_rows(path_), 28);
  steady_->advance(5s);
  ASSERT_TRUE(eventually([&] { return count_rows(path_) == 33; }));
}

// Both publishers' progress costs no commit of its own: the JSON
// publisher's acknowledged seqs and the edge node's confirmed ones wait for
// the next commit, with rows or, when no row comes (an idle history while a
// backlog drains), alone within the interval; each in its own table; once
// the writer has closed they are saved at once.
TEST_F(WriterSchedule, PublishersProgressGoesWithTheNextCommit) {
  HistoryWriterOptions o = options();
  o.commit_interval = 2s;
  o.housekeeping_interval = 1h;
  HistoryWriter writer(HistoryStore::open(path_), o);
  const auto progress = [&](const std::string& table) {
    return select_text(path_, "SELECT data_id, acked_seq FROM " + table + " ORDER BY data_id");
  };
  const auto mqtt = [&] { return progress("mqtt_progress"); };
  const auto sparkplug = [&] { return progress("sparkplug_progress"); };
  save_rows(writer, 1, 3);
  ASSERT_TRUE(writer.flush(30s));
  writer.save_progress({{1, 2}});
  writer.save_sparkplug_progress({{1, 1}});
  save_rows(writer, 2, 1);
  writer.save_progress({{1, 3}, {2, 0}});
  writer.save_progress({{1, 1}});            // never lowered
  writer.save_sparkplug_progress({{1, 0}});  // nor this one
  EXPECT_EQ(mqtt(), Rows{});
  EXPECT_EQ(sparkplug(), Rows{});
  steady_->advance(2s);
  ASSERT_TRUE(eventually([&] { return count_rows(path_) == 4; }));
  EXPECT_EQ(mqtt(), (Rows{{"1", "3"}, {"2", "0"}}));
  EXPECT_EQ(sparkplug(), (Rows{{"1", "1"}}));

  // No row comes: the edge node's progress alone starts the interval and
  // is saved when it ends, not before.
  writer.save_sparkplug_progress({{1, 3}, {2, 1}});
  steady_->advance(1s);
  EXPECT_EQ(sparkplug(), (Rows{{"1", "1"}}));
  steady_->advance(1s);
  ASSERT_TRUE(eventually([&] { return sparkplug() == Rows{{"1", "3"}, {"2", "1"}}; }));
  writer.save_progress({{2, 1}});
  steady_->advance(2s);
  ASSERT_TRUE(eventually([&] { return mqtt() == Rows{{"1", "3"}, {"2", "1"}}; }));

  writer.close(10s);
  writer.save_progress({{1, 4}});
  writer.save_sparkplug_progress({{2, 2}});
  EXPECT_EQ(mqtt(), (Rows{{"1", "4"}, {"2", "1"}}));
  EXPECT_EQ(sparkplug(), (Rows{{"1", "3"}, {"2", "2"}}));
  EXPECT_EQ(count_rows(path_), 4);
}

// A record SQLite cannot take is given up alone, and its device's seq
// skips it; the records of the same commit are saved.
TEST_F(WriterSchedule, ARecordTooLargeIsGivenUpAloneAndLeavesAGapInItsSeq) {
  std::shared_ptr<HistoryStore> store = HistoryStore::open(path_);
  store->limit_row_bytes(4096);
  HistoryWriter writer(store, options());
  const std::vector<unsigned char> small = record_bytes(1, 1);
  // Within SQLite's bound on a value, but not on a row.
  const std::vector<unsigned char> huge(4050, 0x55);
  ASSERT_TRUE(writer.save(1, kQV520RecordType, kSavedTime, small.data(), small.size()));
  ASSERT_TRUE(writer.save(1, kQV520RecordType, kSavedTime, huge.data(), huge.size()));
  ASSERT_TRUE(writer.save(2, kQV520RecordType, kSavedTime, small.data(), small.size()));
  ASSERT_TRUE(writer.save(1, kQV520RecordType, kSavedTime, small.data(), small.size()));
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(select_text(path_, "SELECT data_id, seq FROM records ORDER BY row_id"),
            (Rows{{"1", "1"}, {"2", "1"}, {"1", "3"}}));
  EXPECT_EQ(writer.counts().saved, 3u);
  EXPECT_EQ(writer.counts().failed, 1u);
  EXPECT_NE(writer.loss_summary().find("too large"), std::string::npos) << writer.loss_summary();
}

}  // namespace
