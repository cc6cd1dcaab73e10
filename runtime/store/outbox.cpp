#include "store/outbox.h"

#include <algorithm>

#include "base/errors.h"
#include "store/history_schema.h"

namespace smd::store {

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
  SqliteDb& raw = outbox->db_;
  require_current_history(raw);
  // Progress lost to a power cut only means records sent twice, which the
  // seq lets a consumer drop; a sync per acknowledgement batch is not worth it.
  raw.exec("PRAGMA synchronous=NORMAL", "cannot set the sync mode");
  outbox->acked_ = SqliteQuery(raw, "SELECT acked_seq FROM mqtt_progress WHERE data_id = ?");
  outbox->last_seq_ =
      SqliteQuery(raw, "SELECT coalesce(max(last_seq), 0) FROM device_seq WHERE data_id = ?");
  outbox->last_row_ =
      SqliteQuery(raw, "SELECT coalesce(max(last_row_id), 0) FROM device_seq WHERE data_id = ?");
  // Back from the device's newest row id (device_seq keeps it).
  outbox->newest_of_ =
      SqliteQuery(raw,
                  "SELECT row_id, seq FROM records WHERE data_id = ?1 AND seq IS NOT NULL"
                  " AND row_id <= (SELECT last_row_id FROM device_seq WHERE data_id = ?1)"
                  " ORDER BY row_id DESC LIMIT 1");
  outbox->top_ =
      SqliteQuery(raw, "SELECT row_id, data_id, seq FROM records ORDER BY row_id DESC LIMIT 1");
  outbox->check_ = SqliteQuery(
      raw, "SELECT count(*) FROM records WHERE row_id = ?1 AND data_id = ?2 AND seq IS ?3");
  // Every device's rows, so one pass back marks the others' rows as well.
  outbox->back_ = SqliteQuery(
      raw, "SELECT row_id, data_id, seq FROM records WHERE row_id <= ?1 ORDER BY row_id DESC");
  const std::string after_mark =
      " FROM records WHERE row_id > ?1 AND row_id <= ?2 AND data_id = ?3 AND seq > ?4"
      " ORDER BY row_id LIMIT ?5";
  outbox->rows_ = SqliteQuery(raw,
                              "SELECT seq, record_type, record, saved_at, time, restored,"
                              " restored_from_seq, received_at_ms, row_id" +
                                  after_mark);
  outbox->stamps_ = SqliteQuery(raw,
                                "SELECT seq, record_type, NULL, saved_at, NULL, restored,"
                                " restored_from_seq, received_at_ms, row_id" +
                                    after_mark);
  outbox->checked_row_ =
      raw.integer_of("SELECT coalesce(max(row_id), 0) FROM records", "cannot read the records");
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

bool Outbox::still_there(const Mark& mark) {
  if (mark.row_id == 0) return true;
  check_.reset();
  check_.bind(1, mark.row_id).bind(2, mark.data_id);
  if (mark.seq) {
    check_.bind(3, *mark.seq);
  } else {
    check_.bind_null(3);
  }
  const bool there = check_.step("cannot read the records") && check_.integer(0) == 1;
  check_.reset();
  return there;
}

std::optional<Outbox::Mark> Outbox::newest_row() {
  top_.reset();
  std::optional<Mark> top;
  if (top_.step("cannot read the records")) {
    top = Mark{top_.integer(0), top_.integer(1), std::nullopt};
    if (!top_.is_null(2)) top->seq = top_.integer(2);
  }
  top_.reset();
  return top;
}

std::int64_t Outbox::newest_seq(std::uint32_t data_id) {
  const std::int64_t last_seq = single_integer(last_seq_, data_id);
  auto known = newest_.find(data_id);
  // No row saved since (each raises the device's seq) and the newest one
  // still there: it is still the newest.
  if (known != newest_.end() && known->second.last_seq == last_seq &&
      (!known->second.row || still_there(*known->second.row))) {
    return known->second.row ? *known->second.row->seq : 0;
  }
  Newest found{last_seq, std::nullopt};
  newest_of_.reset();
  newest_of_.bind(1, std::int64_t{data_id});
  if (newest_of_.step("cannot read device " + std::to_string(data_id))) {
    found.row = Mark{newest_of_.integer(0), data_id, newest_of_.integer(1)};
  }
  newest_of_.reset();
  newest_[data_id] = found;
  return found.row ? *found.row->seq : 0;
}

void Outbox::remember(std::uint32_t data_id, std::int64_t floor, const Mark& mark) {
  std::map<std::int64_t, Mark>& marks = marks_[data_id];
  marks[floor] = mark;
  while (marks.size() > 8) marks.erase(marks.begin());
}

Outbox::Mark Outbox::start_of(std::uint32_t data_id, std::int64_t after) {
  std::map<std::int64_t, Mark>& marks = marks_[data_id];
  // The nearest mark at or below `after`: the rows above `after` lie above it.
  for (auto at = marks.upper_bound(after); at != marks.begin();) {
    --at;
    if (still_there(at->second)) return at->second;
    at = marks.erase(at);
  }
  // Otherwise back from the device's newest row (or from a mark above
  // `after`, below which the rows up to its floor lie) to its last row at
  // or below `after`.
  std::int64_t from = single_integer(last_row_, data_id);
  for (auto at = marks.upper_bound(after); at != marks.end();) {
    if (still_there(at->second)) {
      from = std::min(from, at->second.row_id);
      break;
    }
    at = marks.erase(at);
  }
  Mark start;
  // The other devices' oldest rows passed on the way: each one marks where
  // that device's later rows begin, so a publisher starting on a long
  // backlog reads back through it once, not once per device.
  std::map<std::uint32_t, Mark> passed;
  back_.reset();
  back_.bind(1, from);
  while (back_.step("cannot read the records of device " + std::to_string(data_id))) {
    Mark row{back_.integer(0), back_.integer(1), std::nullopt};
    if (!back_.is_null(2)) row.seq = back_.integer(2);
    if (row.data_id != std::int64_t{data_id}) {
      if (row.seq) passed[static_cast<std::uint32_t>(row.data_id)] = row;
      continue;
    }
    // Rows from before seqs were saved are never published.
    if (!row.seq || *row.seq <= after) {
      start = row;
      break;
    }
  }
  back_.reset();
  for (const auto& [other, row] : passed) {
    if (marks_[other].empty()) remember(other, *row.seq, row);
  }
  return start;
}

std::vector<OutboxRow> Outbox::rows_after(std::uint32_t data_id, std::int64_t after, int limit,
                                          bool with_record) {
  std::vector<OutboxRow> rows;
  // Nothing above the device's last seq: no read of the records at all.
  if (limit <= 0 || after >= single_integer(last_seq_, data_id)) return rows;
  const std::optional<Mark> top = newest_row();
  if (!top) return rows;
  const Mark start = start_of(data_id, after);
  SqliteQuery& query = with_record ? rows_ : stamps_;
  query.reset();
  query.bind(1, start.row_id).bind(2, top->row_id).bind(3, std::int64_t{data_id});
  query.bind(4, after).bind(5, std::int64_t{limit});
  Mark last_row;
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
    last_row = Mark{query.integer(8), data_id, row.seq};
    rows.push_back(std::move(row));
  }
  query.reset();
  if (rows.size() < static_cast<std::size_t>(limit)) {
    // Every row of the device up to the newest one was read: the next read
    // starts there.
    remember(data_id, rows.empty() ? after : rows.back().seq, *top);
  } else {
    remember(data_id, rows.back().seq, last_row);
  }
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

}  // namespace smd::store
