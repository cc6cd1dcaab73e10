// The history file cut short by someone else while the store has it open
// is noticed, and the store's own shrinking (retention, the vacuum that
// hands pages back, a truncating checkpoint, even one another connection
// runs) never is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/history_store.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace {

using namespace smd::store;
using namespace smd_test;

class HistoryTruncation : public ::testing::Test {
 protected:
  void SetUp() override { store_ = filled(path_); }
  // 3000 rows, all in the file itself.
  static std::unique_ptr<HistoryStore> filled(const std::string& path) {
    std::unique_ptr<HistoryStore> store = HistoryStore::open(path);
    std::vector<PendingRecord> rows;
    for (int i = 0; i < 3000; ++i) {
      const std::vector<unsigned char> bytes =
          record_bytes(1 + i % 3, static_cast<std::uint16_t>(i));
      rows.push_back(
          pending_record(1 + i % 3, kQV520RecordType, kSavedTime, bytes.data(), bytes.size()));
    }
    store->save_batch(rows, 1000);
    store->checkpoint(true);
    return store;
  }
  static std::int64_t size(const std::string& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
  }

  TempFolder folder_{"history-truncation"};
  std::string path_ = folder_.file("history.db");
  std::unique_ptr<HistoryStore> store_;
};

TEST_F(HistoryTruncation, ItsOwnShrinkingIsNoTruncation) {
  const std::int64_t full = size(path_);
  store_->enforce(std::nullopt, 64 * 1024, false, 500);
  store_->release_free_pages();
  // The vacuum waits in the log; another connection's checkpoint cuts the
  // file down to it, outside this store.
  run_sql(path_, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_LT(size(path_), full / 2);
  EXPECT_FALSE(store_->file_was_truncated());
  ASSERT_TRUE(save_record(*store_, 1, 1));
  store_->checkpoint(true);
  EXPECT_FALSE(store_->file_was_truncated());
}

TEST_F(HistoryTruncation, AFileCutShortIsNoticedAndStaysSo) {
  const std::int64_t full = size(path_);
  for (const std::int64_t left : {full - 4096, full / 2, std::int64_t{0}}) {
    SCOPED_TRACE(left);
    const std::string path = folder_.file("cut-" + std::to_string(left) + ".db");
    const std::unique_ptr<HistoryStore> store = filled(path);
    ASSERT_EQ(size(path), full);
    ASSERT_FALSE(store->file_was_truncated());
    ASSERT_EQ(::truncate(path.c_str(), left), 0);
    // A save and a checkpoint grow the file back over the hole: still seen.
    save_record(*store, 1, 1);
    store->checkpoint(true);
    EXPECT_TRUE(store->file_was_truncated());
  }
}

}  // namespace
