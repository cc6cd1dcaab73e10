/*
 * Reads unsent records from the history database and keeps, per device, the highest acknowledged
 * seq in mqtt_progress. open prepares the statements once, and later calls reset and rebind them,
 * so an Outbox serves one call at a time. Failures are thrown as StoreError with the file's path.
 */
#include "publish/outbox.h"

#include <sqlite3.h>

#include "base/errors.h"

namespace smd_runtime {

namespace {

// As the history store: how long to wait for another connection's write lock.
constexpr int kBusyTimeoutMs = 5000;

// One row per device; a device without a row reads as acknowledged up to 0.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mqtt_progress ("
    "  data_id INTEGER PRIMARY KEY,"
    "  acked_seq INTEGER NOT NULL);";

}  // namespace

Outbox::Outbox(std::string path, Connection db) : path_(std::move(path)), db_(std::move(db)) {}
Outbox::~Outbox() = default;

// Never returns. It reads the connection's latest error, so call it before another SQLite call can
// replace that. The handle is null only if SQLite could not allocate it.
void Outbox::fail(const std::string& what) {
  throw StoreError("history database " + path_ + ": outbox: " + what + ": " +
                   (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
}

Outbox::Statement Outbox::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    fail("cannot prepare a query (is this a history database?)");
  }
  return Statement(statement);
}

std::unique_ptr<Outbox> Outbox::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path fails here instead of leaving a new, empty database.
  // NOMUTEX means SQLite does not lock the connection, so two threads must not use it at once.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // Wrapped before rc is checked: SQLite usually returns a handle even when opening fails, and it
  // is needed for the message and must still be closed.
  std::unique_ptr<Outbox> outbox(new Outbox(path, Connection(raw)));
  if (rc != SQLITE_OK) outbox->fail("cannot open");
  // Set before the statements below, so that creating the table already waits for a busy writer.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Progress lost to a power cut only means records sent twice, which the
  // seq lets a consumer drop; a sync per acknowledgement batch is not worth it.
  if (sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    outbox->fail("cannot create the mqtt_progress table");
  }
  outbox->acked_ = outbox->prepare("SELECT acked_seq FROM mqtt_progress WHERE data_id = ?");
  // max() over no rows is NULL, which coalesce turns into 0 for a device with no records.
  outbox->newest_ = outbox->prepare("SELECT coalesce(max(seq), 0) FROM records WHERE data_id = ?");
  outbox->rows_ = outbox->prepare(
      "SELECT seq, record_type, record, saved_at, time FROM records"
      " WHERE data_id = ? AND seq > ? ORDER BY seq LIMIT ?");
  // Same column positions as rows_, with NULL for the record and time, so rows_after reads both
  // with one loop and no record bytes are loaded.
  outbox->stamps_ = outbox->prepare(
      "SELECT seq, record_type, NULL, saved_at, NULL FROM records"
      " WHERE data_id = ? AND seq > ? ORDER BY seq LIMIT ?");
  // max() keeps progress from going backwards: with 40 stored, saving 35 leaves 40.
  outbox->save_ = outbox->prepare(
      "INSERT INTO mqtt_progress (data_id, acked_seq) VALUES (?, ?)"
      " ON CONFLICT (data_id) DO UPDATE SET acked_seq = max(acked_seq, excluded.acked_seq)");
  return outbox;
}

std::int64_t Outbox::single_integer(sqlite3_stmt* statement, std::uint32_t data_id) {
  // A statement must be reset before it can be bound again. The reset after reading also ends the
  // read, so no lock stays held between calls.
  sqlite3_reset(statement);
  sqlite3_bind_int64(statement, 1, data_id);
  const int rc = sqlite3_step(statement);
  std::int64_t value = 0;
  if (rc == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  } else if (rc != SQLITE_DONE) {
    sqlite3_reset(statement);
    fail("cannot read device " + std::to_string(data_id));
  }
  sqlite3_reset(statement);
  return value;
}

std::int64_t Outbox::acked(std::uint32_t data_id) { return single_integer(acked_.get(), data_id); }

std::int64_t Outbox::newest_seq(std::uint32_t data_id) {
  return single_integer(newest_.get(), data_id);
}

// Rows come in seq order and `after` itself is excluded: with seqs 9, 11, 12, 15 and 16, after 10
// and limit 3 give 11, 12 and 15. Fewer rows than the limit mean the end was reached.
std::vector<OutboxRow> Outbox::rows_after(std::uint32_t data_id, std::int64_t after, int limit,
                                          bool with_record) {
  sqlite3_stmt* statement = with_record ? rows_.get() : stamps_.get();
  sqlite3_reset(statement);
  sqlite3_bind_int64(statement, 1, data_id);
  sqlite3_bind_int64(statement, 2, after);
  sqlite3_bind_int(statement, 3, limit);
  std::vector<OutboxRow> rows;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      sqlite3_reset(statement);
      fail("cannot read the unsent records of device " + std::to_string(data_id));
    }
    OutboxRow row;
    row.seq = sqlite3_column_int64(statement, 0);
    row.record_type = sqlite3_column_int(statement, 1);
    // Null for a NULL or an empty blob, which leaves row.record empty. The bytes belong to SQLite
    // and last only until the next step, hence the copy.
    if (const void* blob = sqlite3_column_blob(statement, 2)) {
      row.record.assign(static_cast<const char*>(blob),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
    }
    row.saved_at = sqlite3_column_int64(statement, 3);
    if (const unsigned char* time = sqlite3_column_text(statement, 4)) {
      row.time.assign(reinterpret_cast<const char*>(time),
                      static_cast<std::size_t>(sqlite3_column_bytes(statement, 4)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_reset(statement);
  return rows;
}

// Saves all the devices' progress in one transaction, so a failure leaves the earlier values in
// place.
void Outbox::save_progress(const std::vector<std::pair<std::uint32_t, std::int64_t>>& acked) {
  if (acked.empty()) return;
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the rows.
  if (sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("cannot save the publishing progress");
  }
  sqlite3_stmt* statement = save_.get();
  for (const auto& [data_id, seq] : acked) {
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 1, data_id);
    sqlite3_bind_int64(statement, 2, seq);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      // Copied first, because the ROLLBACK below replaces the connection's error; fail() would
      // read it too late.
      const std::string error = sqlite3_errmsg(db_.get());
      sqlite3_reset(statement);
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw StoreError("history database " + path_ +
                       ": outbox: cannot save the publishing progress: " + error);
    }
  }
  sqlite3_reset(statement);
  if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string error = sqlite3_errmsg(db_.get());
    // A COMMIT that fails because the database is busy leaves the transaction open, and the next
    // BEGIN would then fail.
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw StoreError("history database " + path_ +
                     ": outbox: cannot save the publishing progress: " + error);
  }
}

}  // namespace smd_runtime
