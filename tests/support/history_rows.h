#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qv520/qv520_record_layout.h"
#include "store/history_store.h"

// History rows for the store's tests, and reads of a database made with
// the sqlite3 C API from outside the store, so a check does not trust the
// code it checks.
namespace smd_test {

using smd::store::HistoryStore;
using smd::store::StoredRecord;

// The time the rows are saved with: the stamp of record_bytes() in +01:00.
inline constexpr const char* kSavedTime = "2026-12-18T09:30:01+01:00";

// A QV520 record whose data id and first register carry the given values.
inline std::vector<unsigned char> record_bytes(std::uint32_t data_id, std::uint16_t counter) {
  std::vector<unsigned char> bytes(qv520::kRecordLength, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(data_id >> (8 * i));
  bytes[4] = static_cast<unsigned char>(counter);
  bytes[5] = static_cast<unsigned char>(counter >> 8);
  const unsigned char tail[] = {0x00, 0x80, 0xBB, 0x44};  // val_0500 = 1500
  std::memcpy(bytes.data() + qv520::kVal0500Offset, tail, sizeof tail);
  const unsigned char stamp[] = {0xEA, 0x07, 12, 18, 9, 30, 1};
  std::memcpy(bytes.data() + qv520::kStampOffset, stamp, sizeof stamp);
  return bytes;
}

inline bool save_record(HistoryStore& store, std::uint32_t data_id, std::uint16_t counter,
                        int record_type = kQV520RecordType) {
  const std::vector<unsigned char> bytes = record_bytes(data_id, counter);
  return store.save(data_id, record_type, kSavedTime, bytes.data(), bytes.size());
}

// Opened on its own, without the store, so the check does not trust the code it checks.
inline std::string integrity_check(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return "open: " + error;
  }
  std::string result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

// Every row of a statement's first columns as text; NULL as "NULL".
inline std::vector<std::vector<std::string>> select_text(const std::string& path,
                                                         const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);  // a running host's checkpoint
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const unsigned char* text = sqlite3_column_text(statement, c);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Runs `sql` on the database at `path`, as another program would, waiting
// up to 5 s for a lock the host holds.
inline void run_sql(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(handle);
}

// Another program holding the history's write lock (BEGIN EXCLUSIVE) from
// construction until release() or the end of its scope.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = "cannot open " + path + ": " + sqlite3_errmsg(handle_);
      return;
    }
    sqlite3_busy_timeout(handle_, 10000);
    if (sqlite3_exec(handle_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      held_ = true;
    } else {
      error_ = "cannot lock " + path + ": " + sqlite3_errmsg(handle_);
    }
  }
  ~ExclusiveLock() {
    if (held_) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(handle_);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  bool held() const { return held_; }
  const std::string& error() const { return error_; }
  // Ends the transaction; true when it committed.
  bool release() {
    if (!held_) return false;
    held_ = false;
    return sqlite3_exec(handle_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* handle_ = nullptr;
  bool held_ = false;
  std::string error_;
};

}  // namespace smd_test
