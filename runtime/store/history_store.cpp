#include "store/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "records/published_record.h"
#include "records/record_time.h"
#include "store/history_schema.h"
#include "store/minute_summary.h"

namespace smd::store {
namespace {

// How long a statement waits for another process's lock (a reader running
// the history command, a checkpoint) before it gives up.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kColumns =
    "row_id, data_id, record_type, time, record, seq, received_at_ms, restored, restored_from_seq";

// A file of an older layout, read without changing it: the columns it
// lacks read as NULL, and its instants come from the time texts.
constexpr const char* kLegacyColumns =
    "row_id, data_id, record_type, time, record, NULL, NULL, 0, NULL";

// The instant a row's time text names, in milliseconds since 1970 UTC: a
// time with an offset as written, one without (saved before times carried
// their offset) as local time.
std::string legacy_time_ms_sql() {
  const std::string has_offset =
      "((substr(time, -6, 1) IN ('+', '-') AND substr(time, -3, 1) = ':') OR"
      " substr(time, -1) = 'Z')";
  return "CAST(round((CASE WHEN " + has_offset +
         " THEN julianday(time) ELSE julianday(time, 'utc') END - 2440587.5) * 86400000.0)"
         " AS INTEGER)";
}

constexpr int kFirstTypedParameter = 11;

// The seq is taken inside the insert, under SQLite's write lock, so it is
// unique whatever commits the rows (a batch sees its own rows, a rolled-back
// one takes no number) and however many writers share the file; it skips
// only the records the writer had to drop, so a gap means a loss. It comes
// from device_seq, which the insert raises (a trigger) and no delete
// lowers: rows removed by retention never give their numbers again.
std::string insert_sql() {
  std::string columns =
      "data_id, record_type, time, record, seq, saved_at, time_ms, received_at_ms, restored,"
      " restored_from_seq";
  std::string values =
      "?1, ?2, ?3, ?4,"
      " coalesce((SELECT last_seq FROM device_seq WHERE data_id = ?1), 0) + 1 + ?5,"
      " ?6, ?7, ?8, ?9, ?10";
  int parameter = kFirstTypedParameter;
  for (const std::string& column : typed_columns()) {
    columns += ", \"" + column + '"';
    values += ", ?" + std::to_string(parameter++);
  }
  return "INSERT INTO records (" + columns + ") VALUES (" + values + ")";
}

std::string label_of(const std::string& path) { return "history database " + path; }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch())
      .count();
}

// Never throws: for the size watch, which runs in destructors.
std::optional<std::int64_t> pragma_integer(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  std::optional<std::int64_t> value;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK &&
      sqlite3_step(raw) == SQLITE_ROW) {
    value = sqlite3_column_int64(raw, 0);
  }
  sqlite3_finalize(raw);
  return value;
}

}  // namespace

class HistoryStore::SizeWatch {
 public:
  // `adds_rows`: a commit of new rows, which never leaves the database
  // smaller; the file is only checked after it (an automatic checkpoint in
  // it may grow the file: the floor follows at the next checkpoint), which
  // keeps the database's size out of every commit.
  enum class Change { adds_rows, any };
  SizeWatch(const HistoryStore& store, Change change) : store_(store), change_(change) {
    store_.check_size();
  }
  ~SizeWatch() {
    if (change_ == Change::any) {
      store_.note_size();
    } else {
      store_.check_size();
    }
  }
  SizeWatch(const SizeWatch&) = delete;
  SizeWatch& operator=(const SizeWatch&) = delete;

 private:
  const HistoryStore& store_;
  const Change change_;
};

PendingRecord pending_record(std::uint32_t data_id, int record_type, const std::string& time,
                             const unsigned char* data, std::size_t length) {
  PendingRecord record;
  record.data_id = data_id;
  record.record_type = record_type;
  record.time = time;
  if (data != nullptr) record.record.assign(reinterpret_cast<const char*>(data), length);
  return record;
}

HistoryStore::HistoryStore(std::string path, SqliteDb db)
    : path_(std::move(path)), db_(std::move(db)) {}

HistoryStore::~HistoryStore() = default;

const char* HistoryStore::columns() const { return legacy_ ? kLegacyColumns : kColumns; }

// A device's rows in seq order are its rows in saved order (rows before seq
// existed, NULL, first): newest first is the row order read from its end.
std::string HistoryStore::newest_first() const { return "row_id DESC"; }

std::string HistoryStore::below_newest_row() const {
  // Back from the device's newest row, not from the end of every device's
  // rows; a device that never saved a row reads none.
  return newest_row_kept_ ? " AND row_id <= (SELECT last_row_id FROM device_seq WHERE data_id = ?1)"
                          : "";
}

void HistoryStore::prepare_statements() {
  newest_ = SqliteQuery(db_, std::string("SELECT ") + columns() +
                                 " FROM records WHERE data_id = ?1 AND record_type = ?2" +
                                 below_newest_row() + " ORDER BY " + newest_first() + " LIMIT 1");
}

void HistoryStore::remember_identity() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  MutexLock lock(mutex_);
  if (!page_count_) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "PRAGMA page_count", -1, &raw, nullptr) == SQLITE_OK) {
      page_count_.reset(raw);
    }
    page_size_ = pragma_integer(db_.get(), "PRAGMA page_size").value_or(0);
  }
  note_size();
}

void HistoryStore::FinalizeStatement::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

void HistoryStore::check_size() const {
  struct stat info {};
  if (truncated_ || ::stat(path_.c_str(), &info) != 0) return;
  // A replaced file is file_is_the_one_opened()'s to report.
  if (info.st_dev != device_ || info.st_ino != inode_) return;
  if (info.st_size < size_floor_) truncated_ = true;
}

void HistoryStore::note_size() const {
  struct stat info {};
  if (truncated_ || ::stat(path_.c_str(), &info) != 0) return;
  if (info.st_dev != device_ || info.st_ino != inode_) return;
  // What the database holds now. A checkpoint in this change may have cut
  // the file down to it (after a vacuum), never below; until one does, the
  // log holds the smaller database and whichever connection checkpoints it
  // next cuts the file down to that size.
  std::int64_t logical = info.st_size;
  if (page_count_ && sqlite3_step(page_count_.get()) == SQLITE_ROW) {
    logical = sqlite3_column_int64(page_count_.get(), 0) * page_size_;
  }
  if (page_count_) sqlite3_reset(page_count_.get());
  // Smaller than both: cut during the change (a reader saw its commit).
  if (info.st_size < std::min(size_floor_, logical)) {
    truncated_ = true;
    return;
  }
  size_floor_ = std::min<std::int64_t>(info.st_size, logical);
}

std::int64_t HistoryStore::database_bytes() const {
  struct stat info {};
  std::int64_t bytes = ::stat(path_.c_str(), &info) == 0 ? info.st_size : 0;
  // In WAL mode the file reaches its page count at the next checkpoint.
  if (page_count_ && sqlite3_step(page_count_.get()) == SQLITE_ROW) {
    bytes = std::max<std::int64_t>(bytes, sqlite3_column_int64(page_count_.get(), 0) * page_size_);
  }
  if (page_count_) sqlite3_reset(page_count_.get());
  return bytes;
}

std::int64_t HistoryStore::rows_write_bytes(std::size_t rows, std::size_t devices) const {
  // A row's record, its typed readings and header, with room to spare (a
  // QV520 row takes about 300 bytes of the file), and a few pages of each
  // device's index and of the small tables, each with its frame header.
  const std::int64_t row_bytes = static_cast<std::int64_t>(9 * typed_columns().size() + 160);
  const std::int64_t frame = page_size_ + 24;
  // Each device's minute summary: an entry of about 100 bytes per minute
  // the rows fall in (two at most in a commit interval), side by side.
  const std::int64_t summary_bytes = static_cast<std::int64_t>(2 * devices) * 100;
  return (static_cast<std::int64_t>(rows) * row_bytes + summary_bytes) * frame /
             std::max<std::int64_t>(page_size_, 1) +
         static_cast<std::int64_t>(2 * devices + 10) * frame;
}

void HistoryStore::make_log_room(std::int64_t write_bytes) {
  if (!total_bound_) return;
  struct stat info {};
  const std::int64_t log = ::stat((path_ + "-wal").c_str(), &info) == 0 ? info.st_size : 0;
  const std::int64_t free_bytes =
      pragma_integer(db_.get(), "PRAGMA freelist_count").value_or(0) * page_size_;
  // New pages beyond the free ones grow the database by the same bytes.
  const std::int64_t needed = write_bytes + std::max<std::int64_t>(0, write_bytes - free_bytes);
  // The log keeps to its allowance too, so the database's own growth
  // between two passes of the bound has the rest.
  const bool log_full = log_allowance_ > 0 && log + write_bytes > log_allowance_;
  if (!log_full && database_bytes() + log + needed <= *total_bound_) return;
  check_size();
  // Waits (busy timeout) for the readers still on the log; one that reads
  // on past it leaves the log as it is, and the write goes on regardless.
  sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  note_size();
}

void HistoryStore::bound_total_bytes(std::int64_t bytes) {
  MutexLock lock(mutex_);
  total_bound_ = bytes;
}

bool HistoryStore::file_was_truncated() const {
  MutexLock lock(mutex_);
  check_size();
  return truncated_;
}

std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path, Sync sync) {
  SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::create, kBusyTimeoutMs, label_of(path));
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, std::move(db)));
  SqliteDb& raw = store->db_;
  // A new file hands the pages freed by retention back to the file system
  // on request; this must be chosen before its first table. Older files
  // keep their mode and reuse freed pages, which bounds them as well.
  if (raw.integer_of("PRAGMA page_count", "cannot read (is this an SQLite database?)") == 0) {
    raw.exec("PRAGMA auto_vacuum=INCREMENTAL", "cannot set incremental vacuum");
  }
  // journal_mode answers with the mode in force; anything but "wal" means the
  // file cannot give the crash guarantees this store promises.
  const std::string journal_mode =
      raw.text_of("PRAGMA journal_mode=WAL", "cannot read (is this an SQLite database?)");
  if (journal_mode != "wal") {
    throw StoreError("history database " + path +
                     ": cannot switch to write-ahead logging (mode is '" + journal_mode +
                     "'); use a file on a local disk");
  }
  raw.exec(sync == Sync::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
           "cannot set the sync mode");
  migrate_history(raw);
  store->prepare_statements();
  store->insert_ = SqliteQuery(raw, insert_sql());
  store->newest_seq_ =
      SqliteQuery(raw, "SELECT coalesce(max(last_seq), 0) FROM device_seq WHERE data_id = ?1");
  store->skip_seq_ =
      SqliteQuery(raw,
                  "INSERT INTO device_seq (data_id, last_seq) VALUES (?1, 1 + ?2)"
                  " ON CONFLICT (data_id) DO UPDATE SET last_seq = last_seq + 1 + ?2");
  store->progress_ = SqliteQuery(
      raw,
      "INSERT INTO mqtt_progress (data_id, acked_seq) VALUES (?, ?)"
      " ON CONFLICT (data_id) DO UPDATE SET acked_seq = max(acked_seq, excluded.acked_seq)");
  store->sparkplug_progress_ = SqliteQuery(
      raw,
      "INSERT INTO sparkplug_progress (data_id, acked_seq) VALUES (?, ?)"
      " ON CONFLICT (data_id) DO UPDATE SET acked_seq = max(acked_seq, excluded.acked_seq)");
  store->remember_identity();
  return store;
}

std::unique_ptr<HistoryStore> HistoryStore::open_read_only(const std::string& path) {
  // SQLite would report a missing file only as "unable to open"; say what it is.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    throw StoreError(
        "history database " + path + ": " + std::strerror(error) +
        "; check the path (the run command creates the file it is given with --history)");
  }
  if (!S_ISREG(info.st_mode)) {
    throw StoreError("history database " + path + ": not a regular file");
  }
  SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::read, kBusyTimeoutMs, label_of(path));
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, std::move(db)));
  // A file the next run will bring up to date is read as it is; one with
  // every column read (version 2 on) reads as a current one.
  const int version = history_schema_version(store->db_);
  store->by_time_index_ = version >= kInstantIndexHistoryVersion;
  store->newest_row_kept_ = version >= kNewestRowHistoryVersion;
  store->minute_summary_ = version >= kMinuteSummaryHistoryVersion;
  if (version < kTypedHistoryVersion) {
    store->legacy_ = true;
  } else if (version > kHistorySchemaVersion) {
    require_current_history(store->db_);  // newer than this host knows: refused
  }
  store->prepare_statements();
  store->remember_identity();
  return store;
}

void HistoryStore::set_commit_listener(std::function<void(std::uint32_t)> listener) {
  MutexLock lock(mutex_);
  commit_listener_ = std::move(listener);
}

void HistoryStore::require_writable() const {
  const MutexLock lock(mutex_);
  if (sqlite3_db_readonly(db_.get(), "main") == 1) {
    throw StoreError("history database " + path_ +
                     ": read-only (check the permissions of the file, its directory and its "
                     "file system)");
  }
}

void HistoryStore::record_failure(const std::string& cause, std::uint64_t records) {
  failed_ += records;
  last_error_ = "history database " + path_ + ": record not saved: " + cause;
  reporter_.report(LogLevel::error, cause,
                   last_error_ +
                       "; polling goes on, but records are neither kept nor sent upstream until "
                       "this is fixed");
}

int HistoryStore::insert_row(const PendingRecord& r, std::int64_t saved_at) {
  SqliteQuery& q = insert_;
  q.reset();
  q.bind(1, std::int64_t{r.data_id}).bind(2, std::int64_t{r.record_type}).bind_text(3, r.time);
  q.bind_blob(4, r.record.data(), r.record.size());
  q.bind(5, r.seq_skip).bind(6, saved_at).bind(7, parse_time_text(r.time));
  q.bind(8, r.received_at_ms).bind(9, std::int64_t{r.restored ? 1 : 0});
  q.bind(10, r.restored_from_seq);
  const RecordFormat* format = r.format;
  const std::vector<double>* values = &r.values;
  PublishedRecord decoded;
  if (!r.decoded) {
    decoded = saved_record(r.data_id, r.record_type, r.record, r.time);
    format = decoded.format;
    values = &decoded.values;
  }
  if (format != nullptr) {
    const std::vector<std::string>& typed = typed_columns();
    const std::vector<std::string> columns = format->value_columns();
    const auto first = std::find(typed.begin(), typed.end(), typed_column(*format, columns[0]));
    const int base = kFirstTypedParameter + static_cast<int>(first - typed.begin());
    for (std::size_t c = 0; c < columns.size() && c < values->size(); ++c) {
      const double value = (*values)[c];
      if (std::isfinite(value)) q.bind(base + static_cast<int>(c), value);
    }
  }
  const int rc = q.step_rc();
  q.reset();
  return rc;
}

std::optional<std::int64_t> HistoryStore::newest_seq_of(std::uint32_t data_id) {
  SqliteQuery& q = newest_seq_;
  q.reset();
  q.bind(1, std::int64_t{data_id});
  std::optional<std::int64_t> seq;
  if (q.step_rc() == SQLITE_ROW) seq = q.integer(0);
  q.reset();
  return seq;
}

void HistoryStore::note_newest(const std::vector<std::pair<std::uint32_t, std::int64_t>>& seqs) {
  MutexLock lock(seqs_mutex_);
  for (const auto& [id, seq] : seqs) {
    std::int64_t& newest = newest_saved_[id];
    newest = std::max(newest, seq);
  }
}

std::map<std::uint32_t, std::int64_t> HistoryStore::newest_saved_seqs() const {
  MutexLock lock(seqs_mutex_);
  return newest_saved_;
}

bool HistoryStore::save(std::uint32_t data_id, int record_type, const std::string& time,
                        const unsigned char* data, std::size_t length) {
  MutexLock lock(mutex_);
  const SizeWatch watch(*this, SizeWatch::Change::adds_rows);
  try {
    const int rc =
        insert_row(pending_record(data_id, record_type, time, data, length), now_seconds());
    if (rc != SQLITE_DONE) {
      record_failure(rc == SQLITE_TOOBIG ? "a record too large to store" : db_.reason());
      return false;
    }
    ++saved_;
    if (const auto seq = newest_seq_of(data_id)) note_newest({{data_id, *seq}});
    if (commit_listener_) commit_listener_(data_id);
    return true;
  } catch (const std::exception& error) {
    record_failure(error.what());
    return false;
  }
}

HistoryStore::BatchResult HistoryStore::save_batch(const std::vector<PendingRecord>& records,
                                                   int busy_wait_ms) {
  return save_batch(records, busy_wait_ms, now_seconds());
}

HistoryStore::BatchResult HistoryStore::save_batch(const std::vector<PendingRecord>& records,
                                                   int busy_wait_ms, std::int64_t saved_at) {
  return save_batch(records, BatchProgress{}, busy_wait_ms, saved_at);
}

HistoryStore::BatchResult HistoryStore::save_batch(const std::vector<PendingRecord>& records,
                                                   const AckedSeqs& acked, int busy_wait_ms,
                                                   std::int64_t saved_at) {
  return save_batch(records, BatchProgress{acked, {}}, busy_wait_ms, saved_at);
}

HistoryStore::BatchResult HistoryStore::save_batch(const std::vector<PendingRecord>& records,
                                                   const BatchProgress& progress, int busy_wait_ms,
                                                   std::int64_t saved_at) {
  using Outcome = BatchResult::Outcome;
  MutexLock lock(mutex_);
  if (total_bound_) {
    std::vector<std::uint32_t> devices;
    for (const PendingRecord& r : records) {
      if (std::find(devices.begin(), devices.end(), r.data_id) == devices.end()) {
        devices.push_back(r.data_id);
      }
    }
    make_log_room(rows_write_bytes(records.size(), devices.size() + progress.size()));
  }
  const SizeWatch watch(*this, SizeWatch::Change::adds_rows);
  // A short wait per attempt: the caller keeps the records and retries, and
  // sees a shutdown between attempts; readers on this connection keep the long one.
  db_.set_busy_timeout(busy_wait_ms);
  struct RestoreTimeout {
    SqliteDb& db;
    ~RestoreTimeout() { db.set_busy_timeout(kBusyTimeoutMs); }
  } restore{db_};

  const auto refused = [&](int rc, const std::string& cause) REQUIRES(mutex_) -> BatchResult {
    const Outcome outcome = sqlite_full(db_, rc) ? Outcome::full : Outcome::failed;
    record_failure(cause, records.size());
    return {outcome, cause};
  };
  SqliteTransaction transaction(db_);
  int rc = transaction.begin_rc();
  if (sqlite_busy(rc)) return {Outcome::busy, db_.reason()};
  if (rc != SQLITE_OK) return refused(db_.extended_code(), db_.reason());
  std::size_t too_large = 0;
  rc = insert_rows(records, saved_at, too_large);
  // The brokers' acknowledgements go with the rows: one transaction, one
  // sync for all of them.
  const auto raise = [&rc](SqliteQuery& query, const AckedSeqs& acked) {
    for (const auto& [data_id, seq] : acked) {
      if (rc != SQLITE_DONE) return;
      query.reset();
      query.bind(1, std::int64_t{data_id}).bind(2, seq);
      rc = query.step_rc();
      query.reset();
    }
  };
  raise(progress_, progress.mqtt);
  raise(sparkplug_progress_, progress.sparkplug);
  // Read under the write lock, so the seqs are exactly those of this batch
  // and the rows before it; one lookup per device in the batch.
  std::vector<std::pair<std::uint32_t, std::int64_t>> newest;
  if (rc == SQLITE_DONE) {
    newest = newest_seqs_in(records);
    rc = transaction.commit_rc();
  }
  if (rc == SQLITE_OK) {
    saved_ += records.size() - too_large;
    note_newest(newest);
    if (commit_listener_) {
      for (const PendingRecord& r : records) commit_listener_(r.data_id);
    }
    return {Outcome::saved, "", too_large};
  }
  const int code = db_.extended_code();
  const std::string cause = db_.reason();
  if (sqlite_busy(rc)) return {Outcome::busy, cause};
  return refused(code, cause);
}

int HistoryStore::insert_rows(const std::vector<PendingRecord>& records, std::int64_t saved_at,
                              std::size_t& too_large) {
  int rc = SQLITE_DONE;  // a batch of progress alone has no row to insert
  for (const PendingRecord& r : records) {
    rc = insert_row(r, saved_at);
    if (rc == SQLITE_TOOBIG) {
      // Given up alone, not with the rest of its commit; its device's seq
      // skips it, so the loss shows downstream as a dropped record's does.
      ++too_large;
      record_failure("a record of device " + std::to_string(r.data_id) + " too large to store");
      skip_seq_.reset();
      skip_seq_.bind(1, std::int64_t{r.data_id}).bind(2, r.seq_skip);
      rc = skip_seq_.step_rc();
      skip_seq_.reset();
    }
    if (rc != SQLITE_DONE) break;
  }
  return rc;
}

std::vector<std::pair<std::uint32_t, std::int64_t>> HistoryStore::newest_seqs_in(
    const std::vector<PendingRecord>& records) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> newest;
  for (const PendingRecord& r : records) {
    const bool seen = std::any_of(newest.begin(), newest.end(),
                                  [&](const auto& entry) { return entry.first == r.data_id; });
    if (seen) continue;
    if (const auto seq = newest_seq_of(r.data_id)) newest.emplace_back(r.data_id, *seq);
  }
  return newest;
}

StoredRecord HistoryStore::read_row(const SqliteQuery& q) const {
  StoredRecord row;
  row.row_id = q.integer(0);
  row.data_id = static_cast<std::uint32_t>(q.integer(1));
  row.record_type = static_cast<int>(q.integer(2));
  row.time = q.text(3);
  row.record = q.blob(4);
  if (!q.is_null(5)) row.seq = q.integer(5);
  if (!q.is_null(6)) row.received_at_ms = q.integer(6);
  row.restored = q.integer(7) != 0;
  if (!q.is_null(8)) row.restored_from_seq = q.integer(8);
  return row;
}

std::optional<StoredRecord> HistoryStore::newest(std::uint32_t data_id, int record_type) const {
  MutexLock lock(mutex_);
  newest_.reset();
  newest_.bind(1, std::int64_t{data_id}).bind(2, std::int64_t{record_type});
  std::optional<StoredRecord> row;
  if (newest_.step("cannot read records")) row = read_row(newest_);
  newest_.reset();
  return row;
}

void HistoryStore::visit_newest(std::uint32_t data_id, int record_type,
                                const std::function<bool(const StoredRecord&)>& visit) const {
  MutexLock lock(mutex_);
  SqliteQuery q(db_, std::string("SELECT ") + columns() +
                         " FROM records WHERE data_id = ?1 AND record_type = ?2" +
                         below_newest_row() + " ORDER BY " + newest_first());
  q.bind(1, std::int64_t{data_id}).bind(2, std::int64_t{record_type});
  while (q.step("cannot read records")) {
    if (!visit(read_row(q))) break;
  }
}

void HistoryStore::stream(std::optional<std::uint32_t> data_id, std::optional<std::size_t> last,
                          const TimeRange& range,
                          const std::function<void(const StoredRecord&)>& visit) const {
  MutexLock lock(mutex_);
  // With a range the instant's index is used (time_ms is NULL where the time
  // cannot be read, so such rows are outside any bound).
  const std::string instant = legacy_ ? legacy_time_ms_sql() : "time_ms";
  std::string where = " WHERE 1";
  if (data_id) where += " AND data_id = ?1" + below_newest_row();
  if (range.since_ms) where += " AND " + instant + " >= ?2";
  if (range.until_ms) where += " AND " + instant + " <= ?3";
  // A range reads the instant's index whatever the planner guesses; the
  // device is checked in the index, before its rows are read.
  const bool ranged = by_time_index_ && (range.since_ms || range.until_ms);
  std::string sql = std::string("SELECT ") + columns() + " FROM records" +
                    (ranged ? " INDEXED BY records_by_time" : "") + where;
  if (last) {
    // The newest N, turned round by an outer query: still one pass, no
    // rows held here.
    sql = std::string("SELECT * FROM (") + sql + " ORDER BY " + newest_first() +
          " LIMIT ?4) ORDER BY row_id";
  } else {
    sql += " ORDER BY row_id";
  }
  SqliteQuery q(db_, sql);
  if (data_id) q.bind(1, std::int64_t{*data_id});
  if (range.since_ms) q.bind(2, *range.since_ms);
  if (range.until_ms) q.bind(3, *range.until_ms);
  if (last) q.bind(4, static_cast<std::int64_t>(std::min<std::size_t>(*last, LLONG_MAX)));
  while (q.step("cannot read records")) visit(read_row(q));
}

void HistoryStore::visit_minutes(std::uint32_t data_id, std::int64_t first_minute,
                                 std::int64_t last_minute,
                                 const std::function<bool(const MinuteSummary&)>& visit) const {
  MutexLock lock(mutex_);
  if (!minute_summary_) {
    throw StoreError("history database " + path_ +
                     ": written by an older smd-host, without minute summaries; the next "
                     "`smd-host run --history` on it adds them");
  }
  if (last_minute < first_minute) return;
  SqliteQuery q(db_, minute_summary_read_sql());
  q.bind(1, std::int64_t{data_id}).bind(2, first_minute).bind(3, last_minute);
  const std::size_t signals = summary_signals().size();
  MinuteSummary entry;
  entry.signals.resize(signals);
  while (q.step("cannot read the minute summary")) {
    entry.minute = q.integer(0);
    entry.rows = static_cast<std::uint64_t>(q.integer(1));
    for (std::size_t i = 0; i < signals; ++i) {
      const int at = 2 + 4 * static_cast<int>(i);
      MinuteSummary::Signal& signal = entry.signals[i];
      signal.count = static_cast<std::uint64_t>(q.integer(at));
      signal.min = signal.count > 0 ? q.real(at + 1) : 0;
      signal.max = signal.count > 0 ? q.real(at + 2) : 0;
      signal.sum = q.real(at + 3);
    }
    if (!visit(entry)) break;
  }
}

std::vector<StoredRecord> HistoryStore::query(std::optional<std::uint32_t> data_id,
                                              std::optional<std::size_t> last,
                                              const TimeRange& range) const {
  std::vector<StoredRecord> rows;
  stream(data_id, last, range, [&](const StoredRecord& row) { rows.push_back(row); });
  return rows;
}

std::int64_t HistoryStore::used_bytes() {
  MutexLock lock(mutex_);
  const std::int64_t pages = db_.integer_of("PRAGMA page_count", "cannot read its size");
  const std::int64_t free_pages = db_.integer_of("PRAGMA freelist_count", "cannot read its size");
  return (pages - free_pages) * db_.integer_of("PRAGMA page_size", "cannot read its size");
}

std::int64_t HistoryStore::file_bytes() {
  struct stat info {};
  std::int64_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    if (::stat((path_ + suffix).c_str(), &info) == 0) bytes += info.st_size;
  }
  return bytes;
}

RetentionPass HistoryStore::enforce(std::optional<std::int64_t> saved_before,
                                    std::optional<std::int64_t> max_bytes, bool publishing,
                                    std::size_t batch, bool sent_only) {
  RetentionPass pass;
  const std::string acked = progress_source();
  const std::int64_t limit = static_cast<std::int64_t>(batch);
  // Deletes the rows up to `last_row` (inclusive) that `filter` selects, in
  // one short transaction, counting the unsent ones first.
  const auto remove = [&](const std::string& filter, std::int64_t last_row) {
    MutexLock lock(mutex_);
    make_log_room(rows_write_bytes(batch, 8));
    const SizeWatch watch(*this, SizeWatch::Change::any);
    SqliteTransaction transaction(db_);
    transaction.begin("cannot start removing old rows");
    if (publishing) {
      SqliteQuery unsent(
          db_,
          "SELECT count(*) FROM records WHERE records.row_id <= ?1 AND records.seq > "
          "coalesce(" +
              acked + ", 0) AND " + filter);
      unsent.bind(1, last_row);
      if (unsent.step("cannot count the unsent rows")) {
        pass.deleted_unsent += static_cast<std::uint64_t>(unsent.integer(0));
      }
    }
    SqliteQuery erase(db_, "DELETE FROM records WHERE row_id <= ?1 AND " + filter);
    erase.bind(1, last_row);
    erase.step("cannot remove old rows");
    pass.deleted += static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
    // The minutes whose rows are all gone go with them, in the same
    // transaction, so the summary never outlives its rows by more than a
    // minute's worth, and the size bound frees its pages too.
    db_.exec(minute_summary_trim_sql(), "cannot remove the summaries of the old rows");
    transaction.commit("cannot commit the removal of old rows");
  };
  // The row id of the last of the oldest `limit` rows `filter` selects; 0 if none.
  const auto boundary = [&](const std::string& filter) {
    MutexLock lock(mutex_);
    return db_.integer_of(
        "SELECT coalesce(max(row_id), 0) FROM (SELECT row_id FROM records WHERE " + filter +
            " ORDER BY row_id LIMIT " + std::to_string(limit) + ")",
        "cannot find the oldest rows");
  };

  if (saved_before) {
    // Rows are saved in row order, so the old ones are a prefix: a pass
    // that finds none reads one row, however long the history. (Rows from
    // before saved_at existed have no age; only the size bound takes them.)
    const std::string dated = "saved_at IS NOT NULL";
    for (;;) {
      std::int64_t last = 0;
      std::int64_t read = 0;
      {
        MutexLock lock(mutex_);
        SqliteQuery oldest(db_, "SELECT row_id, saved_at FROM records WHERE " + dated +
                                    " ORDER BY row_id LIMIT ?1");
        oldest.bind(1, limit);
        while (oldest.step("cannot find the oldest rows") && oldest.integer(1) < *saved_before) {
          last = oldest.integer(0);
          ++read;
        }
      }
      if (last == 0) break;
      remove(dated, last);
      if (read < limit) break;  // that was the last of them
    }
  }
  if (max_bytes) {
    // Acknowledged rows first: with a broker they were delivered; then any.
    // Checked row by row in row order (the progress tables' keys), so a
    // batch reads the oldest rows only.
    const std::string acked_filter = publishing ? "records.seq <= " + acked : "1";
    for (int round = 0; used_bytes() > *max_bytes && round < 1000; ++round) {
      std::int64_t last = boundary(acked_filter);
      if (last != 0) {
        remove(acked_filter, last);
        continue;
      }
      if (sent_only) break;
      last = boundary("1");
      if (last == 0) break;
      remove("1", last);
    }
    pass.over_size = used_bytes() > *max_bytes;
  }
  return pass;
}

void HistoryStore::set_publishers(bool mqtt, bool sparkplug) {
  MutexLock lock(mutex_);
  publishers_ = {mqtt, sparkplug};
}

// A row's device's seq that every configured publisher has, as an
// expression on `records`: the lower of the two when both are, a device
// missing from a table counting as 0.
std::string HistoryStore::progress_source() const {
  const auto of = [](const std::string& table) {
    return "(SELECT acked_seq FROM " + table + " WHERE " + table + ".data_id = records.data_id)";
  };
  MutexLock lock(mutex_);
  if (publishers_.second && !publishers_.first) return of("sparkplug_progress");
  if (!publishers_.second) return of("mqtt_progress");
  return "min(coalesce(" + of("mqtt_progress") + ", 0), coalesce(" + of("sparkplug_progress") +
         ", 0))";
}

void HistoryStore::shift_saved_at(std::int64_t after_row_id, std::int64_t seconds) {
  MutexLock lock(mutex_);
  const SizeWatch watch(*this, SizeWatch::Change::any);
  SqliteQuery shift(db_, "UPDATE records SET saved_at = saved_at + ?2 WHERE row_id > ?1");
  shift.bind(1, after_row_id).bind(2, seconds);
  shift.step("cannot re-date the rows saved before the clock step");
}

std::int64_t HistoryStore::max_row_id() {
  MutexLock lock(mutex_);
  return db_.integer_of("SELECT coalesce(max(row_id), 0) FROM records", "cannot read records");
}

void HistoryStore::checkpoint(bool truncate) {
  MutexLock lock(mutex_);
  const SizeWatch watch(*this, SizeWatch::Change::any);
  // PASSIVE never waits for readers; TRUNCATE waits (busy timeout) and
  // gives the log's space back. A checkpoint that cannot finish now is
  // tried again on the next one.
  sqlite3_wal_checkpoint_v2(db_.get(), nullptr,
                            truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                            nullptr, nullptr);
}

void HistoryStore::release_free_pages() {
  MutexLock lock(mutex_);
  const SizeWatch watch(*this, SizeWatch::Change::any);
  if (!total_bound_) {
    db_.exec_rc("PRAGMA incremental_vacuum");
    return;
  }
  // Each moved page goes through the log: in steps the bound has room for,
  // each checkpointed into the file (which that shortens) before the next.
  const std::int64_t frame = page_size_ + 24;
  for (int step = 0; step < 1000; ++step) {
    const std::int64_t free_pages = pragma_integer(db_.get(), "PRAGMA freelist_count").value_or(0);
    if (free_pages == 0) break;
    struct stat info {};
    const std::int64_t log = ::stat((path_ + "-wal").c_str(), &info) == 0 ? info.st_size : 0;
    const std::int64_t room = *total_bound_ - database_bytes() - log;
    const std::int64_t pages = std::clamp<std::int64_t>(room / 2 / frame, 16, free_pages);
    db_.exec_rc("PRAGMA incremental_vacuum(" + std::to_string(pages) + ")");
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (pragma_integer(db_.get(), "PRAGMA freelist_count").value_or(0) >= free_pages) break;
  }
}

std::int64_t HistoryStore::database_file_bytes() {
  MutexLock lock(mutex_);
  return database_bytes();
}

void HistoryStore::limit_row_bytes(int bytes) {
  MutexLock lock(mutex_);
  sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, bytes);
}

void HistoryStore::limit_journal(std::int64_t bytes) {
  MutexLock lock(mutex_);
  const std::int64_t page = db_.integer_of("PRAGMA page_size", "cannot read its page size");
  db_.exec_rc("PRAGMA journal_size_limit=" + std::to_string(bytes));
  log_allowance_ = bytes;
  db_.exec_rc("PRAGMA wal_autocheckpoint=" +
              std::to_string(std::max<std::int64_t>(bytes / 2 / page, 16)));
}

bool HistoryStore::file_is_the_one_opened() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return false;
  return info.st_dev == device_ && info.st_ino == inode_;
}

std::uint64_t HistoryStore::saved() const {
  MutexLock lock(mutex_);
  return saved_;
}

std::uint64_t HistoryStore::failed() const {
  MutexLock lock(mutex_);
  return failed_;
}

std::string HistoryStore::last_error() const {
  MutexLock lock(mutex_);
  return last_error_;
}

}  // namespace smd::store
