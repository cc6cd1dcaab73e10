/*
 * Reads one device's records above a given seq and stores how far each stream has been
 * acknowledged, through prepared statements kept on one connection. acked() gives the seq from
 * which rows_after() can go on, and save_progress() moves that seq forward. age_cutoff() keeps
 * state between calls: the last row id it looked at and the oldest saved_at it found.
 */
#include "store/outbox.h"

#include <algorithm>

#include "base/errors.h"
#include "store/history_schema.h"

namespace smd_runtime {

namespace {

// As the history store: how long to wait for another connection's write lock.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Outbox::Outbox(std::string path, SqliteDb db) : path_(std::move(path)), db_(std::move(db)) {}
Outbox::~Outbox() = default;

std::unique_ptr<Outbox> Outbox::open(const std::string& path) {
  SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::write, kBusyTimeoutMs,
                               "history database " + path + ": outbox");
  std::unique_ptr<Outbox> outbox(new Outbox(path, std::move(db)));
  // The statements are prepared on the Outbox's own db_, not on the moved-from local, because
  // SqliteQuery keeps a pointer to its SqliteDb for error messages.
  SqliteDb& raw = outbox->db_;
  require_current_history(raw);
  // Progress lost to a power cut only means records sent twice, which the
  // seq lets a consumer drop; a sync per acknowledgement batch is not worth it.
  raw.exec("PRAGMA synchronous=NORMAL", "cannot set the sync mode");
  outbox->acked_ = SqliteQuery(raw, "SELECT acked_seq FROM mqtt_progress WHERE data_id = ?");
  outbox->newest_ = SqliteQuery(raw, "SELECT coalesce(max(seq), 0) FROM records WHERE data_id = ?");
  outbox->rows_ = SqliteQuery(
      raw,
      "SELECT seq, record_type, record, saved_at, time, restored, restored_from_seq, received_at_ms"
      " FROM records"
      " WHERE data_id = ? AND seq > ? ORDER BY seq LIMIT ?");
  // Same columns in the same places as rows_, with NULL for record and time, so rows_after() reads
  // both alike and leaves those two fields empty.
  outbox->stamps_ = SqliteQuery(
      raw,
      "SELECT seq, record_type, NULL, saved_at, NULL, restored, restored_from_seq, received_at_ms"
      " FROM records"
      " WHERE data_id = ? AND seq > ? ORDER BY seq LIMIT ?");
  // Rows up to this id were there before this opening, so age_cutoff() leaves them to the wall
  // clock.
  outbox->checked_row_ =
      raw.integer_of("SELECT coalesce(max(row_id), 0) FROM records", "cannot read the records");
  // With 40 stored, a late 35 leaves 40 and a 45 replaces it.
  outbox->save_ = SqliteQuery(
      raw,
      "INSERT INTO mqtt_progress (data_id, acked_seq) VALUES (?, ?)"
      " ON CONFLICT (data_id) DO UPDATE SET acked_seq = max(acked_seq, excluded.acked_seq)");
  return outbox;
}

// Gives 0 when no row matches. The second reset ends the read, so the statement holds no read lock
// between calls.
std::int64_t Outbox::single_integer(SqliteQuery& query, std::uint32_t data_id) {
  query.reset();
  query.bind(1, std::int64_t{data_id});
  std::int64_t value = 0;
  if (query.step("cannot read device " + std::to_string(data_id))) value = query.integer(0);
  query.reset();
  return value;
}

std::int64_t Outbox::acked(std::uint32_t data_id) { return single_integer(acked_, data_id); }

std::int64_t Outbox::newest_seq(std::uint32_t data_id) { return single_integer(newest_, data_id); }

std::vector<OutboxRow> Outbox::rows_after(std::uint32_t data_id, std::int64_t after, int limit,
                                          bool with_record) {
  SqliteQuery& query = with_record ? rows_ : stamps_;
  query.reset();
  query.bind(1, std::int64_t{data_id}).bind(2, after).bind(3, std::int64_t{limit});
  std::vector<OutboxRow> rows;
  while (query.step("cannot read the unsent records of device " + std::to_string(data_id))) {
    OutboxRow row;
    row.seq = query.integer(0);
    row.record_type = static_cast<int>(query.integer(1));
    row.record = query.blob(2);
    row.saved_at = query.integer(3);
    row.time = query.text(4);
    row.restored = query.integer(5) != 0;
    if (!query.is_null(6)) row.restored_from_seq = query.integer(6);
    if (!query.is_null(7)) row.received_at_ms = query.integer(7);
    rows.push_back(std::move(row));
  }
  query.reset();
  return rows;
}

// Example: rows saved at 946684800, then the clock is corrected to 1750000000. With max_age_s
// 86400 the wall cutoff is 1749913600, but the result is 946684800, and those rows are not below
// it.
std::int64_t Outbox::age_cutoff(std::int64_t max_age_s) {
  const std::int64_t wall_cutoff = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() -
                                   max_age_s;
  if (std::chrono::steady_clock::now() - opened_ >= std::chrono::seconds(max_age_s)) {
    return wall_cutoff;
  }
  // Only the rows saved since the last call: a cheap range of the row id.
  SqliteQuery newer(db_, "SELECT min(saved_at), max(row_id) FROM records WHERE row_id > ?1");
  newer.bind(1, checked_row_);
  // An aggregate gives a row even when nothing matches, so a NULL max(row_id) is what tells that
  // no row is new.
  if (newer.step("cannot read the age of the records") && !newer.is_null(1)) {
    const std::int64_t oldest = newer.integer(0);
    if (!oldest_saved_this_run_ || oldest < *oldest_saved_this_run_)
      oldest_saved_this_run_ = oldest;
    checked_row_ = newer.integer(1);
  }
  return oldest_saved_this_run_ ? std::min(wall_cutoff, *oldest_saved_this_run_) : wall_cutoff;
}

void Outbox::save_progress(const std::vector<std::pair<std::uint32_t, std::int64_t>>& acked) {
  if (acked.empty()) return;
  const std::string what = "cannot save the publishing progress";
  SqliteTransaction transaction(db_);
  transaction.begin(what);
  for (const auto& [data_id, seq] : acked) {
    // SQLite refuses new parameters on a statement that was stepped and not reset. If a step
    // throws, the transaction's destructor rolls back the whole batch.
    save_.reset();
    save_.bind(1, std::int64_t{data_id}).bind(2, seq);
    save_.step(what);
  }
  save_.reset();
  transaction.commit(what);
}

}  // namespace smd_runtime
