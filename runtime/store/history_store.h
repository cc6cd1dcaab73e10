#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/log.h"
#include "records/record_format.h"
#include "store/sqlite_db.h"
#include "store/store_namespace.h"

// Device history in one SQLite file: every saved record with its device's
// data id, record type, time and typed readings. Write-ahead logging with
// full sync, so a process killed at any moment leaves every committed row
// readable.
namespace smd::store {

// A record on its way into the database.
struct PendingRecord {
  std::uint32_t data_id = 0;
  int record_type = 0;
  std::string time;
  std::string record;  // the record's bytes
  // The readings of the record's format, in value_columns() order; empty
  // (decoded when saved) when the caller did not have them.
  const RecordFormat* format = nullptr;
  std::vector<double> values;
  bool decoded = false;
  std::optional<std::int64_t> received_at_ms;  // the host's clock when it arrived
  bool restored = false;                       // republished from the history
  std::optional<std::int64_t> restored_from_seq;
  // Records of this device dropped before this one: its seq skips them, so
  // the gap shows downstream.
  std::int64_t seq_skip = 0;
};

// A record with its bytes copied from `data`, no readings decoded yet.
PendingRecord pending_record(std::uint32_t data_id, int record_type, const std::string& time,
                             const unsigned char* data, std::size_t length);

struct StoredRecord {
  std::int64_t row_id = 0;
  std::uint32_t data_id = 0;
  int record_type = 0;
  std::string time;
  std::string record;  // the record's bytes
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> received_at_ms;
  bool restored = false;
  std::optional<std::int64_t> restored_from_seq;
};

// Bounds of a query on the records' times, in milliseconds since 1970 UTC,
// both inclusive. A row whose time cannot be read is outside any bound.
struct TimeRange {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
};

// A device's rows of one minute of their own time, summed up (see
// minute_summary.h).
struct MinuteSummary {
  std::int64_t minute = 0;  // minutes since 1970 UTC
  std::uint64_t rows = 0;
  struct Signal {
    std::uint64_t count = 0;  // readings (a NaN is none)
    double min = 0;
    double max = 0;
    double sum = 0;
  };
  std::vector<Signal> signals;  // by summary_signals()
};

// What a pass of the retention bounds removed.
struct RetentionPass {
  std::uint64_t deleted = 0;
  std::uint64_t deleted_unsent = 0;  // not yet acknowledged by the broker
  bool over_size = false;            // still above the size bound after the pass
};

class HistoryStore {
 public:
  enum class Sync { full, normal };

  // Creates the file or brings an older one up to date (see
  // history_schema.h). StoreError naming the file.
  // (No lock analysis in the two: nothing else sees the store before they return.)
  static std::unique_ptr<HistoryStore> open(const std::string& path,
                                            Sync sync = Sync::full) NO_THREAD_SAFETY_ANALYSIS;
  // Never creates or changes anything. StoreError if missing, unreadable,
  // not a history or of another schema version.
  static std::unique_ptr<HistoryStore> open_read_only(const std::string& path)
      NO_THREAD_SAFETY_ANALYSIS;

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

  // Saves `records` in one transaction, all or none, with `saved_at` (Unix
  // seconds). `busy` when another connection holds the write lock for longer
  // than `busy_wait_ms` (nothing is counted then: the caller tries again);
  // `full` when the file could not grow (disk or quota full, file size
  // limit); `failed` with the cause otherwise. Full and failed are counted
  // as failures and reported once per distinct cause.
  // A record SQLite cannot take is given up alone: the batch is `saved`,
  // `too_large` counts those records (failures, reported once), and their
  // devices' seqs skip them.
  struct BatchResult {
    enum class Outcome { saved, busy, full, failed } outcome;
    std::string cause;
    std::size_t too_large = 0;
  };
  BatchResult save_batch(const std::vector<PendingRecord>& records, int busy_wait_ms);
  BatchResult save_batch(const std::vector<PendingRecord>& records, int busy_wait_ms,
                         std::int64_t saved_at);
  // With each device's acknowledged seq raised (never lowered) in the same
  // transaction: the publisher's progress costs no commit of its own.
  using AckedSeqs = std::vector<std::pair<std::uint32_t, std::int64_t>>;
  BatchResult save_batch(const std::vector<PendingRecord>& records, const AckedSeqs& acked,
                         int busy_wait_ms, std::int64_t saved_at);
  // The same with both publishers' progress: the JSON publisher's
  // (mqtt_progress) and the Sparkplug edge node's (sparkplug_progress).
  struct BatchProgress {
    AckedSeqs mqtt;
    AckedSeqs sparkplug;
    std::size_t size() const { return mqtt.size() + sparkplug.size(); }
  };
  BatchResult save_batch(const std::vector<PendingRecord>& records, const BatchProgress& progress,
                         int busy_wait_ms, std::int64_t saved_at);

  // Called after each committed row, on the committing thread: a cheap
  // wake-up for readers of new rows (the upward publisher), never a slow task.
  void set_commit_listener(std::function<void(std::uint32_t data_id)> listener);

  // Reads throw StoreError.
  std::optional<StoredRecord> newest(std::uint32_t data_id, int record_type) const;
  // The device's rows of `record_type`, newest first, until `visit` says stop.
  void visit_newest(std::uint32_t data_id, int record_type,
                    const std::function<bool(const StoredRecord&)>& visit) const;
  // Oldest first; `last` keeps only the newest N of them (within `range`).
  std::vector<StoredRecord> query(std::optional<std::uint32_t> data_id,
                                  std::optional<std::size_t> last,
                                  const TimeRange& range = {}) const;
  // The same rows, one at a time, never all in memory.
  void stream(std::optional<std::uint32_t> data_id, std::optional<std::size_t> last,
              const TimeRange& range, const std::function<void(const StoredRecord&)>& visit) const;

  // The file sums up its rows per minute (a read-only file of an older
  // layout does not).
  bool has_minute_summary() const { return minute_summary_; }
  // The device's minutes from `first_minute` to `last_minute` (inclusive)
  // that have rows, oldest first, until `visit` says stop: a lookup per
  // minute of the span, however many devices the file holds. StoreError.
  void visit_minutes(std::uint32_t data_id, std::int64_t first_minute, std::int64_t last_minute,
                     const std::function<bool(const MinuteSummary&)>& visit) const;

  // Retention, on the writer's thread. Deletes, in batches of `batch` rows,
  // oldest first: rows saved before `saved_before` (Unix seconds), then, while
  // the file's pages in use exceed `max_bytes`, acknowledged rows and only
  // after them unsent ones. `publishing`: rows above a device's acknowledged
  // seq are unsent (counted); without it every row is as good as sent.
  // `sent_only`: the size bound never takes unsent rows (freeing room on a
  // full disk, which no bound forces).
  // Which publishers' progress marks a row as sent for enforce(): a row is
  // sent once every one of them has it. mqtt alone unless set.
  void set_publishers(bool mqtt, bool sparkplug);
  RetentionPass enforce(std::optional<std::int64_t> saved_before,
                        std::optional<std::int64_t> max_bytes, bool publishing, std::size_t batch,
                        bool sent_only = false);
  // Bytes of the file's pages in use (free pages left out), and the file's size.
  std::int64_t used_bytes();
  std::int64_t file_bytes();
  // The database alone, as large as the next checkpoint leaves it.
  std::int64_t database_file_bytes();
  // Moves the saved_at of the rows above `after_row_id` by `seconds` (a
  // clock step seen while they were saved).
  void shift_saved_at(std::int64_t after_row_id, std::int64_t seconds);
  std::int64_t max_row_id();
  // A checkpoint of the write-ahead log; `truncate` also gives its space back.
  void checkpoint(bool truncate);
  // Hands free pages back to the file system (files made with incremental
  // auto-vacuum; a no-op on older files, which reuse them).
  void release_free_pages();
  // The WAL's size bound after a checkpoint, in bytes; a checkpoint is made
  // on commit once it holds half of that.
  void limit_journal(std::int64_t bytes);
  // The database and its log together stay within `bytes` (history.maxSize):
  // before each write of its own, the log is checkpointed and truncated when
  // the write could take them past it. A reader on the log keeps a passive
  // checkpoint from starting the log over, so the room is made before the
  // write, not after.
  void bound_total_bytes(std::int64_t bytes);
  // A row's largest size in bytes, below SQLite's own (tests of a record
  // too large to store).
  void limit_row_bytes(int bytes);

  // The file at the path is still the one opened (not deleted or replaced).
  bool file_is_the_one_opened() const;
  // The file was found smaller than this store left it after its own last
  // write, checkpoint or vacuum: cut short by someone else. Once seen, it
  // stays true (a later checkpoint would grow the file back over the hole).
  bool file_was_truncated() const;

  std::uint64_t saved() const;
  std::uint64_t failed() const;
  // Per device, the newest seq in the file as of this store's latest commit
  // of that device's rows; devices without a save since the open are
  // missing. Any thread, never waits for the database: a scrape reads the
  // outbox depth from it without SQL of its own.
  std::map<std::uint32_t, std::int64_t> newest_saved_seqs() const;
  std::string last_error() const;
  const std::string& path() const { return path_; }

 private:
  HistoryStore(std::string path, SqliteDb db);
  void prepare_statements() REQUIRES(mutex_);
  const char* columns() const;
  std::string newest_first() const;
  std::string below_newest_row() const;
  StoredRecord read_row(const SqliteQuery& query) const;
  void record_failure(const std::string& cause, std::uint64_t records = 1) REQUIRES(mutex_);
  int insert_row(const PendingRecord& record, std::int64_t saved_at) REQUIRES(mutex_);
  // Every record of a batch, until one fails; a record too large to store
  // is given up alone (counted in `too_large`) and skipped in its seq.
  int insert_rows(const std::vector<PendingRecord>& records, std::int64_t saved_at,
                  std::size_t& too_large) REQUIRES(mutex_);
  // The newest seq of each device in `records`, one lookup per device.
  std::vector<std::pair<std::uint32_t, std::int64_t>> newest_seqs_in(
      const std::vector<PendingRecord>& records) REQUIRES(mutex_);
  // Inside the transaction that saved the rows; nullopt if it cannot be read.
  std::optional<std::int64_t> newest_seq_of(std::uint32_t data_id) REQUIRES(mutex_);
  void note_newest(const std::vector<std::pair<std::uint32_t, std::int64_t>>& seqs);
  void remember_identity();
  // Around each of this store's own changes to the file, under mutex_: the
  // size before is checked against the floor, the floor set again after.
  class SizeWatch;
  void check_size() const REQUIRES(mutex_);
  void note_size() const REQUIRES(mutex_);
  // Under mutex_, before a write that adds up to `write_bytes` to the log
  // (and as much to the database where it has no free pages for it): a
  // truncating checkpoint when the two could pass the total bound.
  void make_log_room(std::int64_t write_bytes) REQUIRES(mutex_);
  // What a write of `rows` rows of `devices` devices may add to the log.
  std::int64_t rows_write_bytes(std::size_t rows, std::size_t devices) const REQUIRES(mutex_);
  std::int64_t database_bytes() const REQUIRES(mutex_);
  std::string progress_source() const;

  std::string path_;
  // Declared before the statements: finalized first, closed last.
  mutable SqliteDb db_ GUARDED_BY(mutex_);
  mutable SqliteQuery insert_ GUARDED_BY(mutex_);
  mutable SqliteQuery newest_ GUARDED_BY(mutex_);
  SqliteQuery newest_seq_ GUARDED_BY(mutex_);
  SqliteQuery progress_ GUARDED_BY(mutex_);
  SqliteQuery sparkplug_progress_ GUARDED_BY(mutex_);
  SqliteQuery skip_seq_ GUARDED_BY(mutex_);
  mutable Mutex mutex_;
  std::pair<bool, bool> publishers_ GUARDED_BY(mutex_){true, false};  // mqtt, sparkplug
  // Apart from mutex_, which a long transaction holds.
  mutable Mutex seqs_mutex_;
  std::map<std::uint32_t, std::int64_t> newest_saved_ GUARDED_BY(seqs_mutex_);
  std::uint64_t saved_ GUARDED_BY(mutex_) = 0;
  std::uint64_t failed_ GUARDED_BY(mutex_) = 0;
  std::string last_error_ GUARDED_BY(mutex_);
  OnceReporter reporter_;
  std::function<void(std::uint32_t data_id)> commit_listener_ GUARDED_BY(mutex_);
  bool legacy_ = false;          // read-only, of an older layout
  bool by_time_index_ = true;    // records_by_time is there (read-only files may be older)
  bool newest_row_kept_ = true;  // device_seq keeps each device's newest row id
  bool minute_summary_ = true;   // minute_summary is there
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The least size the file may have by this store's own doing: its size
  // after the last change, or less where that change (a vacuum) left the
  // database smaller for a checkpoint to cut the file down to.
  mutable std::int64_t size_floor_ GUARDED_BY(mutex_) = 0;
  mutable bool truncated_ GUARDED_BY(mutex_) = false;
  // Prepared once: the size is noted after every commit.
  struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const;
  };
  mutable std::unique_ptr<sqlite3_stmt, FinalizeStatement> page_count_ GUARDED_BY(mutex_);
  std::int64_t page_size_ GUARDED_BY(mutex_) = 0;
  std::optional<std::int64_t> total_bound_ GUARDED_BY(mutex_);
  std::int64_t log_allowance_ GUARDED_BY(mutex_) = 0;  // limit_journal()'s
};

}  // namespace smd::store
