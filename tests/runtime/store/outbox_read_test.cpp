// The outbox reads a device's rows in row order from rows it has seen: it
// must give exactly what a read by seq gives, whatever was deleted in
// between (the oldest rows by a bound, the newest by a full disk's
// clean-up, after which SQLite gives their row ids again), and however
// far back or on the publisher reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store/history_store.h"
#include "store/outbox.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::store;
using namespace smd_test;

std::vector<std::int64_t> seqs_by_seq(const std::string& path, std::uint32_t data_id,
                                      std::int64_t after, int limit) {
  std::vector<std::int64_t> seqs;
  for (const auto& row :
       select_text(path, "SELECT seq FROM records WHERE data_id = " + std::to_string(data_id) +
                             " AND seq > " + std::to_string(after) + " ORDER BY seq LIMIT " +
                             std::to_string(limit))) {
    seqs.push_back(std::stoll(row[0]));
  }
  return seqs;
}

std::int64_t newest_by_seq(const std::string& path, std::uint32_t data_id) {
  return std::stoll(select_text(path, "SELECT coalesce(max(seq), 0) FROM records WHERE data_id = " +
                                          std::to_string(data_id))[0][0]);
}

void delete_rows(const std::string& path, const char* order, int count) {
  run_sql(path, std::string("DELETE FROM records WHERE row_id IN (SELECT row_id FROM records"
                            " ORDER BY row_id ") +
                    order + " LIMIT " + std::to_string(count) + ")");
}

TEST(OutboxRead, GivesWhatAReadBySeqGivesThroughDeletesAndRowIdsGivenAgain) {
  TempFolder folder("outbox-read");
  const std::string path = folder.file("history.db");
  auto store = HistoryStore::open(path, HistoryStore::Sync::normal);
  auto outbox = Outbox::open(path);
  std::mt19937 random(7);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  constexpr std::uint32_t kDevices = 3;
  std::int64_t read_upto[kDevices + 1] = {};
  std::uint16_t counter = 0;
  int reads_on = 0;
  int row_ids_given_again = 0;
  for (int step = 0; step < 3000; ++step) {
    const int what = pick(0, 99);
    if (what < 30) {
      // A commit of a few rows of random devices (one device now and then
      // saves nothing for long).
      std::vector<PendingRecord> batch;
      for (int i = pick(1, 12); i > 0; --i) {
        const auto id = static_cast<std::uint32_t>(pick(1, kDevices));
        if (id == 3 && pick(0, 9) != 0) continue;
        const std::vector<unsigned char> bytes = record_bytes(id, ++counter);
        batch.push_back(
            pending_record(id, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
      }
      ASSERT_EQ(store->save_batch(batch, 1000).outcome, HistoryStore::BatchResult::Outcome::saved);
    } else if (what < 35) {
      delete_rows(path, "ASC", pick(1, 20));
    } else if (what < 39) {
      const std::int64_t top = store->max_row_id();
      delete_rows(path, "DESC", pick(1, 8));
      const std::vector<unsigned char> bytes = record_bytes(1, ++counter);
      ASSERT_TRUE(store->save(1, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
      if (store->max_row_id() <= top) ++row_ids_given_again;
    } else {
      const auto id = static_cast<std::uint32_t>(pick(1, kDevices));
      const int limit = pick(1, 10);
      // Mostly on from the last read, as the publisher does; else back to
      // an older seq (the acknowledged one) or past the newest.
      std::int64_t after = read_upto[id];
      if (pick(0, 3) == 0) after = pick(0, static_cast<int>(newest_by_seq(path, id)) + 2);
      if (after == read_upto[id]) ++reads_on;
      std::vector<std::int64_t> got;
      for (const OutboxRow& row : outbox->rows_after(id, after, limit, pick(0, 1) == 0)) {
        got.push_back(row.seq);
      }
      ASSERT_EQ(got, seqs_by_seq(path, id, after, limit))
          << "step " << step << ", device " << id << ", after " << after;
      if (!got.empty()) read_upto[id] = got.back();
      ASSERT_EQ(outbox->newest_seq(id), newest_by_seq(path, id)) << "step " << step;
    }
  }
  EXPECT_GT(reads_on, 500);
  EXPECT_GT(row_ids_given_again, 20);
}

// The record's bytes and what was saved beside them come with the row.
TEST(OutboxRead, AReadRowCarriesItsRecordAndStamps) {
  TempFolder folder("outbox-read");
  const std::string path = folder.file("history.db");
  auto store = HistoryStore::open(path);
  ASSERT_TRUE(save_record(*store, 4, 11));
  ASSERT_TRUE(save_record(*store, 5, 12));
  ASSERT_TRUE(save_record(*store, 4, 13));
  auto outbox = Outbox::open(path);
  const std::vector<OutboxRow> rows = outbox->rows_after(4, 0, 10);
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<unsigned char> bytes = record_bytes(4, 13);
  EXPECT_EQ(rows[1].seq, 2);
  EXPECT_EQ(rows[1].record, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(rows[1].time, kSavedTime);
  EXPECT_GT(rows[1].saved_at, 0);
  EXPECT_TRUE(outbox->rows_after(4, 0, 10, false)[1].record.empty());
  EXPECT_TRUE(outbox->rows_after(4, 2, 10).empty());
  EXPECT_EQ(outbox->newest_seq(4), 2);
  EXPECT_EQ(outbox->newest_seq(6), 0);
}

}  // namespace
