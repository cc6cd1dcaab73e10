// History files written by 0.9.0 (tests/fixtures/history) opened by this
// host: brought up to the current layout once, with every row, seq and
// acknowledged progress kept, the readings typed and the instants indexed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "records/published_record.h"
#include "store/history_schema.h"
#include "store/history_store.h"
#include "store/outbox.h"
#include "support/history_rows.h"
#include "support/host_process.h"
#include "support/minute_summary_rows.h"

namespace {

using namespace smd::base;
using namespace smd::records;
using namespace smd::store;
using namespace smd_test;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kFixtures = SMD_SOURCE_DIR "/tests/fixtures/history/";

// Everything a migration must keep, read from outside the store.
struct Snapshot {
  Rows rows;      // row_id, data_id, record_type, seq, saved_at, time, record
  Rows progress;  // data_id, acked_seq
};

Snapshot snapshot(const std::string& path) {
  Snapshot s;
  s.rows = select_text(path,
                       "SELECT row_id, data_id, record_type, seq, saved_at, time, hex(record)"
                       " FROM records ORDER BY row_id");
  // Files that never published have no progress table before the migration.
  if (select_text(path, "SELECT count(*) FROM sqlite_master WHERE name = 'mqtt_progress'") ==
      Rows{{"1"}}) {
    s.progress = select_text(path, "SELECT data_id, acked_seq FROM mqtt_progress ORDER BY data_id");
  }
  return s;
}

class HistoryMigration : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = folder_.file("history.db");
    std::filesystem::copy_file(std::string(kFixtures) + GetParam(), path_);
  }
  TempFolder folder_{"history-migration"};
  std::string path_;
};

TEST_P(HistoryMigration, KeepsEveryRowSeqAndProgressAndTypesTheReadings) {
  const Snapshot before = snapshot(path_);
  ASSERT_FALSE(before.rows.empty());
  ASSERT_LT(std::stoi(select_text(path_, "PRAGMA user_version")[0][0]), kHistorySchemaVersion);

  // Readable as it is, before any run brought it up to date.
  EXPECT_EQ(HistoryStore::open_read_only(path_)->query(std::nullopt, std::nullopt).size(),
            before.rows.size());

  HistoryStore::open(path_);
  EXPECT_EQ(select_text(path_, "PRAGMA user_version"),
            (Rows{{std::to_string(kHistorySchemaVersion)}}));
  const Snapshot after = snapshot(path_);
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_EQ(after.progress, before.progress);
  EXPECT_EQ(integrity_check(path_), "ok");

  // The typed columns hold what decoding the bytes gives, for every row.
  const auto store = HistoryStore::open_read_only(path_);
  std::size_t checked = 0;
  store->stream(std::nullopt, std::nullopt, {}, [&](const StoredRecord& row) {
    const PublishedRecord decoded =
        saved_record(row.data_id, row.record_type, row.record, row.time);
    ASSERT_NE(decoded.format, nullptr);
    const Rows typed = select_text(
        path_,
        "SELECT regs_0101_1, val_0500, val_0502, val_0504 FROM qv520_records WHERE row_id = " +
            std::to_string(row.row_id));
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(std::stod(typed[0][0]), decoded.values[1]);
    EXPECT_EQ(std::stod(typed[0][1]), *decoded.value("val_0500"));
    EXPECT_EQ(std::stod(typed[0][2]), *decoded.value("val_0502"));
    EXPECT_EQ(std::stod(typed[0][3]), *decoded.value("val_0504"));
    ++checked;
  });
  EXPECT_EQ(checked, before.rows.size());
  // Every instant was read from its time text.
  EXPECT_EQ(select_text(path_, "SELECT count(*) FROM records WHERE time_ms IS NULL"),
            (Rows{{"0"}}));

  // Every minute of every device summed up from the rows there, in the one
  // pass of the migration.
  const SummaryRows summary = kept_summary(path_);
  EXPECT_FALSE(summary.empty());
  EXPECT_EQ(summary, summary_of_rows(path_));

  // Opened again: nothing is migrated twice.
  HistoryStore::open(path_);
  EXPECT_EQ(snapshot(path_).rows, before.rows);
  EXPECT_EQ(kept_summary(path_), summary);
}

TEST_P(HistoryMigration, NewRowsContinueEachDevicesSeqAndTheOutboxItsProgress) {
  const Snapshot before = snapshot(path_);
  std::map<std::string, std::int64_t> newest;
  for (const auto& row : before.rows) newest[row[1]] = std::stoll(row[3]);
  {
    auto store = HistoryStore::open(path_);
    ASSERT_TRUE(save_record(*store, 7, 1));
  }
  const Rows last =
      select_text(path_, "SELECT seq FROM records WHERE data_id = 7 ORDER BY row_id DESC LIMIT 1");
  EXPECT_EQ(last, (Rows{{std::to_string(newest["7"] + 1)}}));

  auto outbox = Outbox::open(path_);
  std::int64_t acked = 0;
  for (const auto& p : before.progress) {
    if (p[0] == "7") acked = std::stoll(p[1]);
  }
  EXPECT_EQ(outbox->acked(7), acked);
  const std::vector<OutboxRow> unsent = outbox->rows_after(7, acked, 1000);
  EXPECT_EQ(unsent.size(), static_cast<std::size_t>(newest["7"] + 1 - acked));
}

// "v0-history.db" runs as v0history.
std::string fixture_name(const ::testing::TestParamInfo<const char*>& fixture) {
  std::string name = fixture.param;
  return name.substr(0, name.find('.')).replace(2, 1, "");
}

INSTANTIATE_TEST_SUITE_P(FilesOf090, HistoryMigration,
                         ::testing::Values("v0-history.db", "v0-outbox.db"), fixture_name);
INSTANTIATE_TEST_SUITE_P(FilesOfVersion2, HistoryMigration, ::testing::Values("v2-retention.db"),
                         fixture_name);
INSTANTIATE_TEST_SUITE_P(FilesOfVersion3, HistoryMigration, ::testing::Values("v3-outbox.db"),
                         fixture_name);

// The file of version 5 has a spike, a minute without rows of device 7, a
// NaN and a time that cannot be read: its summary, entry by entry.
TEST(HistorySummaryMigration, AMinuteWithASpikeAGapOrANaNIsSummedUpAsItsRowsAre) {
  TempFolder folder("history-migration");
  const std::string path = folder.file("history.db");
  std::filesystem::copy_file(std::string(kFixtures) + "v5-chart.db", path);
  const Snapshot before = snapshot(path);
  HistoryStore::open(path);
  EXPECT_EQ(select_text(path, "PRAGMA user_version"),
            (Rows{{std::to_string(kHistorySchemaVersion)}}));
  EXPECT_EQ(snapshot(path).rows, before.rows);
  EXPECT_EQ(kept_summary(path), summary_of_rows(path));
  // 09:30 +01:00 on 2026-12-18 is minute 29959710.
  EXPECT_EQ(select_text(path,
                        "SELECT minute - 29959710, rows, val_0500_max, val_0502_n FROM"
                        " minute_summary WHERE data_id = 7 ORDER BY minute"),
            (Rows{{"0", "6", "1501.5", "6"},
                  {"1", "6", "1501.5", "6"},
                  {"2", "6", "1501.5", "6"},
                  {"3", "6", "1501.5", "6"},
                  {"5", "6", "1501.5", "6"},
                  {"6", "6", "9000.5", "6"},
                  {"7", "6", "1501.5", "5"},
                  {"8", "6", "1501.5", "6"},
                  {"9", "6", "1501.5", "6"}}));
  // Device 9's row whose time cannot be read is in no minute.
  EXPECT_EQ(select_text(path, "SELECT sum(rows) FROM minute_summary WHERE data_id = 9"),
            (Rows{{"40"}}));
}

// A file of version 2 whose age bound took every row of device 9 after the
// broker had acknowledged all 20: its next record is 21, above what the
// broker has, not 1, which the publisher would count as sent already.
TEST(HistorySeqMigration, ADeviceGoesOnAboveItsRowsAndItsAcknowledgedSeq) {
  TempFolder folder("history-migration");
  const std::string path = folder.file("history.db");
  std::filesystem::copy_file(std::string(kFixtures) + "v2-retention.db", path);
  ASSERT_EQ(select_text(path, "SELECT count(*) FROM records WHERE data_id = 9"), (Rows{{"0"}}));
  {
    auto store = HistoryStore::open(path);
    for (const std::uint32_t device : {7u, 9u, 11u}) ASSERT_TRUE(save_record(*store, device, 1));
    EXPECT_EQ(store->newest_saved_seqs(),
              (std::map<std::uint32_t, std::int64_t>{{7, 13}, {9, 21}, {11, 7}}));
  }
  EXPECT_EQ(select_text(path,
                        "SELECT data_id, seq FROM records WHERE row_id IN"
                        " (SELECT max(row_id) FROM records GROUP BY data_id) ORDER BY data_id"),
            (Rows{{"7", "13"}, {"9", "21"}, {"11", "7"}}));
  auto outbox = Outbox::open(path);
  EXPECT_EQ(outbox->rows_after(9, outbox->acked(9), 10).size(), 1u);  // the new one goes out
}

// Version 4 keeps each device's newest row id beside its seq, and reads
// its newest rows back from there: every device's newest row is found
// after the migration, also one whose rows are all from before seqs were
// saved (no seq of its own yet), and its next row starts its seq at 1.
TEST(HistoryNewestRowMigration, EveryDevicesNewestRowIsFoundAfterIt) {
  TempFolder folder("history-migration");
  const std::string path = folder.file("history.db");
  std::filesystem::copy_file(std::string(kFixtures) + "v3-outbox.db", path);
  run_sql(path,
          "UPDATE records SET seq = NULL WHERE data_id = 11;"
          "DELETE FROM device_seq WHERE data_id = 11;");
  const Rows newest = select_text(
      path, "SELECT data_id, max(row_id) FROM records GROUP BY data_id ORDER BY data_id");
  ASSERT_EQ(newest.size(), 3u);
  auto store = HistoryStore::open(path);
  for (const auto& device : newest) {
    const auto row =
        store->newest(static_cast<std::uint32_t>(std::stoul(device[0])), kQV520RecordType);
    ASSERT_TRUE(row.has_value()) << "device " << device[0];
    EXPECT_EQ(row->row_id, std::stoll(device[1])) << "device " << device[0];
  }
  EXPECT_FALSE(store->newest(5, kQV520RecordType).has_value());  // never saved a row
  ASSERT_TRUE(save_record(*store, 11, 1));
  EXPECT_EQ(store->newest(11, kQV520RecordType)->seq, 1);
  EXPECT_EQ(store->query(11, 2).size(), 2u);  // the newest two, the old row among them
}

TEST(HistorySchema, AFileOfANewerLayoutIsRefusedByName) {
  TempFolder folder("history-migration");
  const std::string path = folder.file("future.db");
  HistoryStore::open(path);
  {
    SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::write, 1000, "test");
    db.exec("PRAGMA user_version = " + std::to_string(kHistorySchemaVersion + 1), "set");
  }
  try {
    HistoryStore::open(path);
    FAIL() << "a newer layout was opened";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
  }
}

}  // namespace
