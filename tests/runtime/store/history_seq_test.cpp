// Each device's seq in the history, as the publisher reads it: without a
// gap whoever writes, read with the sqlite3 C API from outside the store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv520/qv520_record_layout.h"
#include "store/history_store.h"
#include "support/history_rows.h"
#include "support/temp_folder.h"

namespace {

using smd_test::run_sql;

using smd_test::select_text;

// Each device's seq in the history: 1, 2, 3 ... without a gap, also with two
// writers on one file, and files from before the column get it.
TEST(HistorySeq, NumbersEachDeviceWithoutAGapAcrossWritersAndOldFiles) {
  TempFolder folder("smd-mqtt-seq");
  const std::string path = folder.file("history.db");
  // A file as the host wrote it before the seq column.
  run_sql(path,
          "CREATE TABLE records (row_id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
          " record_type INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
          "INSERT INTO records (data_id, record_type, time, record) VALUES (1, 5050, 't', x'00');");
  const unsigned char bytes[3] = {1, 2, 3};
  {
    auto first = smd::store::HistoryStore::open(path);
    auto second = smd::store::HistoryStore::open(path);
    std::vector<std::thread> writers;
    for (auto* store : {first.get(), second.get()}) {
      writers.emplace_back([store, &bytes] {
        for (int i = 0; i < 50; ++i) {
          store->save(1, kQV520RecordType, "t", bytes, sizeof bytes);
          store->save(2, kQV520RecordType, "t", bytes, sizeof bytes);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(first->failed() + second->failed(), 0u)
        << first->last_error() << second->last_error();
  }
  std::map<std::uint32_t, std::vector<std::int64_t>> seqs;
  for (const std::vector<std::string>& row : select_text(
           path, "SELECT data_id, seq FROM records WHERE seq IS NOT NULL ORDER BY data_id, seq")) {
    seqs[static_cast<std::uint32_t>(std::stoul(row[0]))].push_back(std::stoll(row[1]));
  }
  std::vector<std::int64_t> expected;
  for (std::int64_t seq = 1; seq <= 100; ++seq) expected.push_back(seq);
  EXPECT_EQ(seqs[1], expected);
  EXPECT_EQ(seqs[2], expected);
  // The old row is kept, without a seq: it is never published.
  auto store = smd::store::HistoryStore::open_read_only(path);
  EXPECT_EQ(store->query(1, std::nullopt).size(), 101u);
}

}  // namespace
