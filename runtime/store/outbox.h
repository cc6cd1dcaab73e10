#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_db.h"
#include "store/store_namespace.h"

// The publisher's view of the history database, on a connection of its own:
// the rows a device has not had acknowledged yet, read in row order (a
// device's seq grows with the row id) from a row already known, and the table
// mqtt_progress (data_id, acked_seq) saying how far each device's stream has
// been acknowledged by the broker. Reads and writes throw StoreError naming
// the file.
namespace smd::store {

struct OutboxRow {
  std::int64_t seq = 0;
  int record_type = 0;
  std::string record;         // the record's bytes
  std::string time;           // as saved beside it
  std::int64_t saved_at = 0;  // Unix seconds, the host's clock when it was saved
  bool restored = false;      // republished by a restore, not polled
  std::optional<std::int64_t> restored_from_seq;  // the row it was restored from
  std::optional<std::int64_t> received_at_ms;     // the host's clock when it arrived
};

// Where the publisher hands its acknowledged seqs when the history's writer
// saves them with its rows (HistoryWriter::save_progress) rather than the
// outbox in a transaction of its own.
using ProgressSink =
    std::function<void(const std::vector<std::pair<std::uint32_t, std::int64_t>>& acked)>;

class Outbox {
 public:
  // The history file must exist at the current layout (HistoryStore::open
  // made or migrated it).
  static std::unique_ptr<Outbox> open(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // 0 when nothing was acknowledged yet.
  std::int64_t acked(std::uint32_t data_id);
  // The device's newest seq in the file, 0 when it has none.
  std::int64_t newest_seq(std::uint32_t data_id);
  // Rows with a seq above `after`, in seq order, at most `limit`.
  std::vector<OutboxRow> rows_after(std::uint32_t data_id, std::int64_t after, int limit,
                                    bool with_record = true);
  // The saved_at below which an unsent row is older than `max_age_s`, judged
  // against clock steps: the wall clock's cutoff, but never above the
  // oldest saved_at of the rows saved since this outbox was opened until
  // that long has passed on the monotonic clock. A box that boots with its
  // clock in 2000 and is corrected later does not drop what it saved
  // meanwhile, even before the history writer re-dates those rows.
  std::int64_t age_cutoff(std::int64_t max_age_s);

  // Raises each device's acknowledged seq (never lowers it), in one transaction.
  void save_progress(const std::vector<std::pair<std::uint32_t, std::int64_t>>& acked);

  const std::string& path() const { return path_; }

 private:
  Outbox(std::string path, SqliteDb db);
  std::int64_t single_integer(SqliteQuery& query, std::uint32_t data_id);

  // A row seen, named by its row id and what it held: still there with
  // the same device and seq, it has stayed there, so every row saved since
  // has a larger row id (SQLite gives a row id again only once every row
  // above it is gone).
  struct Mark {
    std::int64_t row_id = 0;  // 0: before the first row
    std::int64_t data_id = 0;
    std::optional<std::int64_t> seq;
  };
  bool still_there(const Mark& mark);
  std::optional<Mark> newest_row();
  // Where a device's rows with a seq above `after` begin: every one of them
  // lies above the mark's row.
  Mark start_of(std::uint32_t data_id, std::int64_t after);
  void remember(std::uint32_t data_id, std::int64_t floor, const Mark& mark);

  // Per device, marks by seq floor: the device's rows with a seq above the
  // floor lie above the mark. A few per device: the publisher reads on from
  // its last row, and back from its acknowledged one.
  std::map<std::uint32_t, std::map<std::int64_t, Mark>> marks_;
  // Per device, its newest row as last found and the device_seq it was
  // found at: a device saves no row without raising its seq.
  struct Newest {
    std::int64_t last_seq = 0;
    std::optional<Mark> row;
  };
  std::map<std::uint32_t, Newest> newest_;

  std::string path_;
  SqliteDb db_;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::int64_t checked_row_ = 0;  // rows above it not yet looked at for age_cutoff
  std::optional<std::int64_t> oldest_saved_this_run_;
  SqliteQuery acked_;
  SqliteQuery last_seq_;
  SqliteQuery last_row_;
  SqliteQuery newest_of_;
  SqliteQuery top_;
  SqliteQuery check_;
  SqliteQuery back_;
  SqliteQuery rows_;
  SqliteQuery stamps_;
  SqliteQuery save_;
};

}  // namespace smd::store
