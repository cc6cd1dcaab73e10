#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

#include "store/sqlite_handles.h"

struct sqlite3;
struct sqlite3_stmt;

// Device history in one SQLite file: every saved record with its device's
// data id, record type and time. Write-ahead logging with full sync, so a
// process killed at any moment leaves every committed row readable.
namespace smd_runtime {

// A record on its way into the database.
struct PendingRecord {
  std::uint32_t data_id = 0;
  int record_type = 0;
  std::string time;
  std::string record;  // the record's bytes
};

struct StoredRecord {
  std::int64_t row_id;
  std::uint32_t data_id;
  int record_type;
  std::string time;
  std::string record;  // the record's bytes
};

// Bounds of a query on the records' times, in milliseconds since 1970 UTC,
// both inclusive. A row whose time cannot be read is outside any bound.
struct TimeRange {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
};

class HistoryStore {
 public:
  enum class Sync { full, normal };

  // Creates the file, its table and the decoded views of the record formats
  // if missing. StoreError naming the file.
  static std::unique_ptr<HistoryStore> open(const std::string& path, Sync sync = Sync::full);
  // Never creates anything. StoreError if missing, unreadable or not a history.
  static std::unique_ptr<HistoryStore> open_read_only(const std::string& path);

  // StoreError naming the file when rows cannot be written to it (a
  // read-only file or file system), so a run refuses it before it starts.
  void require_writable() const;

  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Thread-safe and never throws: a failure (disk full, read-only file ...)
  // returns false, is counted and kept in last_error(), and each distinct
  // cause is reported once on stderr, so polling goes on without history.
  bool save(std::uint32_t data_id, int record_type, const std::string& time,
            const unsigned char* data, std::size_t length);

  // Saves `records` in one transaction, all or none. `busy` when another
  // connection holds the write lock for longer than `busy_wait_ms` (nothing
  // is counted then: the caller tries again); `failed` with the cause
  // otherwise, counted as failures and reported once per distinct cause.
  struct BatchResult {
    enum class Outcome { saved, busy, failed } outcome;
    std::string cause;
  };
  BatchResult save_batch(const std::vector<PendingRecord>& records, int busy_wait_ms);

  // Called after each committed row, on the committing thread: a cheap
  // wake-up for readers of new rows (the upward publisher), never a slow task.
  void set_commit_listener(std::function<void(std::uint32_t data_id)> listener);

  // Reads throw StoreError.
  std::optional<StoredRecord> newest(std::uint32_t data_id, int record_type) const;
  // Oldest first; `last` keeps only the newest N of them (within `range`).
  std::vector<StoredRecord> query(std::optional<std::uint32_t> data_id,
                                  std::optional<std::size_t> last,
                                  const TimeRange& range = {}) const;

  std::uint64_t saved() const;
  std::uint64_t failed() const;
  std::string last_error() const;
  const std::string& path() const { return path_; }

 private:
  using Connection = SqliteConnection;
  using Statement = SqliteStatement;

  HistoryStore(std::string path, Connection db);
  void prepare_statements();
  void add_stream_columns();
  Statement prepare(const char* sql) const;
  std::vector<StoredRecord> read_rows(sqlite3_stmt* statement) const;
  [[noreturn]] void fail(const std::string& what) const;
  void record_failure(const std::string& cause, std::uint64_t records = 1);
  int insert_row(std::uint32_t data_id, int record_type, const std::string& time,
                 const unsigned char* data, std::size_t length);
  int exec(const char* sql);

  std::string path_;
  Connection db_;  // declared before the statements: finalized first, closed last
  Statement insert_;
  Statement newest_;
  Statement last_all_;
  Statement last_device_;
  mutable std::mutex mutex_;
  std::uint64_t saved_ = 0;
  std::uint64_t failed_ = 0;
  std::string last_error_;
  OnceReporter reporter_;
  std::function<void(std::uint32_t data_id)> commit_listener_;
};

}  // namespace smd_runtime
