// The history writer's schedule, driven by a clock the test moves: the
// housekeeping passes happen when that clock says, not when the machine's
// clock does, so a test of the writer makes the same writes in every run.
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

using namespace smd_runtime;
using namespace smd_test;
using namespace std::chrono_literals;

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

}  // namespace
