#include "store/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/errors.h"
#include "store/record_views.h"

namespace smd_runtime {
namespace {

// How long a statement waits for another process's lock (a reader running
// the history command, a checkpoint) before it gives up.
constexpr int kBusyTimeoutMs = 5000;

// Every row is kept; newest-by-device reads walk the index backwards.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records ("
    "  row_id INTEGER PRIMARY KEY,"
    "  data_id INTEGER NOT NULL,"
    "  record_type INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_device ON records (data_id, record_type, row_id);";

constexpr const char* kColumns = "row_id, data_id, record_type, time, record";

// Each row's place in its device's stream (1, 2, 3 ... without a gap) and
// the host's clock when it was saved, for the upward publisher: it sends in
// seq order and bounds its backlog by age. Files from before these columns
// get them added; their old rows keep NULL and are never published.
constexpr const char* kStreamColumns[] = {"seq", "saved_at"};
constexpr const char* kStreamIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS records_by_seq ON records (data_id, seq);";

// The seq is taken inside the insert, under SQLite's write lock, so it stays
// gap-free and unique whatever commits the rows (a batch sees its own rows,
// a rolled-back one takes no number) and however many writers share the file.
constexpr const char* kInsert =
    "INSERT INTO records (data_id, record_type, time, record, seq, saved_at) VALUES (?1, ?2, ?3, ?4,"
    " (SELECT coalesce(max(seq), 0) + 1 FROM records WHERE data_id = ?1),"
    " CAST(strftime('%s', 'now') AS INTEGER))";

// SQLite's text plus the system's cause when there is one ("disk I/O error"
// alone does not tell a full disk from a pulled card).
std::string errmsg(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  std::string text = sqlite3_errmsg(db);
  const int primary = sqlite3_errcode(db) & 0xFF;
  const bool from_system =
      primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
  const int system_error = from_system ? sqlite3_system_errno(db) : 0;
  if (system_error != 0 && text.find(std::strerror(system_error)) == std::string::npos) {
    text += std::string(" (") + std::strerror(system_error) + ')';
  }
  return text;
}

}  // namespace

HistoryStore::HistoryStore(std::string path, Connection db)
    : path_(std::move(path)), db_(std::move(db)) {}

HistoryStore::~HistoryStore() = default;

void HistoryStore::fail(const std::string& what) const {
  throw StoreError("history database " + path_ + ": " + what + ": " + errmsg(db_.get()));
}

HistoryStore::Statement HistoryStore::prepare(const char* sql) const {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    fail("cannot read the records table (is this a history database?)");
  }
  return Statement(statement);
}

void HistoryStore::prepare_statements() {
  const std::string columns = kColumns;
  newest_ = prepare(("SELECT " + columns +
                     " FROM records WHERE data_id = ? AND record_type = ?"
                     " ORDER BY row_id DESC LIMIT 1")
                        .c_str());
  // LIMIT -1 is no limit; rows come newest first and are turned round after.
  last_all_ = prepare(("SELECT " + columns + " FROM records ORDER BY row_id DESC LIMIT ?").c_str());
  last_device_ = prepare(("SELECT " + columns +
                          " FROM records WHERE data_id = ? ORDER BY row_id DESC LIMIT ?")
                             .c_str());
}

std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path, Sync sync) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, Connection(raw)));
  if (rc != SQLITE_OK) {
    store->fail("cannot open or create (check that its directory exists and is writable)");
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);

  // journal_mode answers with the mode in force; anything but "wal" means the
  // file cannot give the crash guarantees this store promises.
  sqlite3_stmt* mode = nullptr;
  if (sqlite3_prepare_v2(raw, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) != SQLITE_OK) {
    sqlite3_finalize(mode);
    store->fail("cannot read (is this an SQLite database?)");
  }
  Statement journal(mode);
  if (sqlite3_step(mode) != SQLITE_ROW) store->fail("cannot switch to write-ahead logging");
  const unsigned char* got = sqlite3_column_text(mode, 0);
  const std::string journal_mode = got ? reinterpret_cast<const char*>(got) : "";
  journal.reset();
  if (journal_mode != "wal") {
    throw StoreError("history database " + path + ": cannot switch to write-ahead logging (mode is '" +
                     journal_mode + "'); use a file on a local disk");
  }
  const char* sync_pragma =
      sync == Sync::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
  if (sqlite3_exec(raw, sync_pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
    store->fail("cannot set the sync mode");
  }
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    store->fail("cannot create the records table");
  }
  if (sqlite3_exec(raw, record_views_sql().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    store->fail("cannot create the decoded record views");
  }
  store->add_stream_columns();
  store->prepare_statements();
  store->insert_ = store->prepare(kInsert);
  return store;
}

std::unique_ptr<HistoryStore> HistoryStore::open_read_only(const std::string& path) {
  // SQLite would report a missing file only as "unable to open"; say what it is.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    throw StoreError("history database " + path + ": " + std::strerror(error) +
                     "; check the path (the run command creates the file it is given with --history)");
  }
  if (!S_ISREG(info.st_mode)) {
    throw StoreError("history database " + path + ": not a regular file");
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, Connection(raw)));
  if (rc != SQLITE_OK) store->fail("cannot open for reading");
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  store->prepare_statements();
  return store;
}

void HistoryStore::add_stream_columns() {
  std::vector<std::string> present;
  {
    Statement columns = prepare("PRAGMA table_info(records)");
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(columns.get(), 1);
      if (name != nullptr) present.emplace_back(reinterpret_cast<const char*>(name));
    }
  }
  for (const char* column : kStreamColumns) {
    if (std::find(present.begin(), present.end(), column) != present.end()) continue;
    const std::string sql = std::string("ALTER TABLE records ADD COLUMN ") + column + " INTEGER";
    if (exec(sql.c_str()) != SQLITE_OK) fail(std::string("cannot add the ") + column + " column");
  }
  if (exec(kStreamIndex) != SQLITE_OK) fail("cannot index the records by device and seq");
}

void HistoryStore::set_commit_listener(std::function<void(std::uint32_t)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  commit_listener_ = std::move(listener);
}

void HistoryStore::require_writable() const {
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
                   last_error_ + "; polling goes on without history until this is fixed");
}

int HistoryStore::insert_row(std::uint32_t data_id, int record_type, const std::string& time,
                             const unsigned char* data, std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX) || (data == nullptr && length != 0)) {
    return SQLITE_TOOBIG;
  }
  if (!insert_) return SQLITE_READONLY;  // opened for reading
  sqlite3_stmt* statement = insert_.get();
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  int rc = sqlite3_bind_int64(statement, 1, data_id);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(statement, 2, record_type);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(statement, 3, time.data(), static_cast<int>(time.size()),
                           SQLITE_TRANSIENT);
  }
  if (rc == SQLITE_OK) {
    rc = length == 0 ? sqlite3_bind_zeroblob(statement, 4, 0)
                     : sqlite3_bind_blob(statement, 4, data, static_cast<int>(length),
                                         SQLITE_TRANSIENT);
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc;
}

int HistoryStore::exec(const char* sql) {
  return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
}

bool HistoryStore::save(std::uint32_t data_id, int record_type, const std::string& time,
                        const unsigned char* data, std::size_t length) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > static_cast<std::size_t>(INT_MAX) || (data == nullptr && length != 0)) {
      record_failure("record of " + std::to_string(length) + " bytes cannot be stored");
      return false;
    }
    if (insert_row(data_id, record_type, time, data, length) != SQLITE_DONE) {
      record_failure(errmsg(db_.get()));
      return false;
    }
    ++saved_;
    if (commit_listener_) commit_listener_(data_id);
    return true;
  } catch (...) {
    // Only allocation can throw here; the record is lost, polling is not.
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      ++failed_;
    } catch (...) {
    }
    return false;
  }
}

HistoryStore::BatchResult HistoryStore::save_batch(const std::vector<PendingRecord>& records,
                                                   int busy_wait_ms) {
  using Outcome = BatchResult::Outcome;
  if (records.empty()) return {Outcome::saved, ""};
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock wait is short here so the writer can look at its queue and a
  // shutdown between attempts; readers on this connection keep the long one.
  sqlite3_busy_timeout(db_.get(), busy_wait_ms);
  struct RestoreTimeout {
    sqlite3* db;
    ~RestoreTimeout() { sqlite3_busy_timeout(db, kBusyTimeoutMs); }
  } restore{db_.get()};

  const auto is_busy = [](int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  };
  int rc = exec("BEGIN IMMEDIATE");
  if (is_busy(rc)) return {Outcome::busy, errmsg(db_.get())};
  if (rc != SQLITE_OK) {
    const std::string cause = errmsg(db_.get());
    record_failure(cause, records.size());
    return {Outcome::failed, cause};
  }
  for (const PendingRecord& r : records) {
    rc = insert_row(r.data_id, r.record_type, r.time,
                    reinterpret_cast<const unsigned char*>(r.record.data()), r.record.size());
    if (rc != SQLITE_DONE) break;
  }
  if (rc == SQLITE_DONE) rc = exec("COMMIT");
  if (rc == SQLITE_OK) {
    saved_ += records.size();
    if (commit_listener_) {
      for (const PendingRecord& r : records) commit_listener_(r.data_id);
    }
    return {Outcome::saved, ""};
  }
  const std::string cause = rc == SQLITE_TOOBIG ? "a record too large to store" : errmsg(db_.get());
  exec("ROLLBACK");
  if (is_busy(rc)) return {Outcome::busy, cause};
  record_failure(cause, records.size());
  return {Outcome::failed, cause};
}

std::vector<StoredRecord> HistoryStore::read_rows(sqlite3_stmt* statement) const {
  std::vector<StoredRecord> rows;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      sqlite3_reset(statement);
      fail("cannot read records");
    }
    StoredRecord row;
    row.row_id = sqlite3_column_int64(statement, 0);
    row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
    row.record_type = sqlite3_column_int(statement, 2);
    const unsigned char* time = sqlite3_column_text(statement, 3);
    row.time.assign(time ? reinterpret_cast<const char*>(time) : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(statement, 3)));
    const void* blob = sqlite3_column_blob(statement, 4);
    const int blob_length = sqlite3_column_bytes(statement, 4);
    if (blob != nullptr) row.record.assign(static_cast<const char*>(blob), blob_length);
    rows.push_back(std::move(row));
  }
  sqlite3_reset(statement);
  return rows;
}

std::optional<StoredRecord> HistoryStore::newest(std::uint32_t data_id, int record_type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_stmt* statement = newest_.get();
  sqlite3_bind_int64(statement, 1, data_id);
  sqlite3_bind_int(statement, 2, record_type);
  std::vector<StoredRecord> rows = read_rows(statement);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<StoredRecord> HistoryStore::query(std::optional<std::uint32_t> data_id,
                                              std::optional<std::size_t> last,
                                              const TimeRange& range) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const sqlite3_int64 limit =
      last ? static_cast<sqlite3_int64>(std::min<std::size_t>(*last, LLONG_MAX)) : -1;
  if (range.since_ms || range.until_ms) {
    // Bounds are bound as parameters; only the fixed column expression is text.
    const std::string instant = row_time_ms_sql();
    std::string sql = std::string("SELECT ") + kColumns + " FROM records WHERE 1";
    if (data_id) sql += " AND data_id = ?1";
    if (range.since_ms) sql += " AND " + instant + " >= ?2";
    if (range.until_ms) sql += " AND " + instant + " <= ?3";
    sql += " ORDER BY row_id DESC LIMIT ?4";
    const Statement statement = prepare(sql.c_str());
    if (data_id) sqlite3_bind_int64(statement.get(), 1, *data_id);
    if (range.since_ms) sqlite3_bind_int64(statement.get(), 2, *range.since_ms);
    if (range.until_ms) sqlite3_bind_int64(statement.get(), 3, *range.until_ms);
    sqlite3_bind_int64(statement.get(), 4, limit);
    std::vector<StoredRecord> rows = read_rows(statement.get());
    std::reverse(rows.begin(), rows.end());
    return rows;
  }
  sqlite3_stmt* statement;
  if (data_id) {
    statement = last_device_.get();
    sqlite3_bind_int64(statement, 1, *data_id);
    sqlite3_bind_int64(statement, 2, limit);
  } else {
    statement = last_all_.get();
    sqlite3_bind_int64(statement, 1, limit);
  }
  std::vector<StoredRecord> rows = read_rows(statement);
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::uint64_t HistoryStore::saved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return saved_;
}

std::uint64_t HistoryStore::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::string HistoryStore::last_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

}  // namespace smd_runtime
