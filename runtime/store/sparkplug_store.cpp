/*
 * Keeps the Sparkplug state in the history database: the next bdSeq, in the single row with id 1,
 * and one acknowledged seq per device. open checks the layout, sets the sync mode and prepares the
 * statements; the other methods reuse them, with a reset before each binding and another once the
 * result is taken.
 */
#include "store/sparkplug_store.h"

#include "store/history_schema.h"

namespace smd::store {
namespace {

// As the history store: how long to wait for another connection's write lock.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

SparkplugStore::SparkplugStore(std::string path, SqliteDb db)
    : path_(std::move(path)), db_(std::move(db)) {}
SparkplugStore::~SparkplugStore() = default;

std::unique_ptr<SparkplugStore> SparkplugStore::open(const std::string& path) {
  SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::write, kBusyTimeoutMs,
                               "history database " + path + ": sparkplug");
  std::unique_ptr<SparkplugStore> store(new SparkplugStore(path, std::move(db)));
  // The statements are prepared on the store's own member, not on the local db: each SqliteQuery
  // keeps a pointer to the SqliteDb it was made with, and the local one goes away when open
  // returns.
  SqliteDb& raw = store->db_;
  require_current_history(raw);
  // Every commit of this connection synced: the bdSeq must survive a power
  // cut; progress is saved a few times a second at most.
  raw.exec("PRAGMA synchronous=FULL", "cannot set the sync mode");
  store->read_bd_seq_ = SqliteQuery(raw, "SELECT next_bd_seq FROM sparkplug_node WHERE id = 1");
  store->write_bd_seq_ =
      SqliteQuery(raw,
                  "INSERT INTO sparkplug_node (id, next_bd_seq) VALUES (1, ?1)"
                  " ON CONFLICT (id) DO UPDATE SET next_bd_seq = excluded.next_bd_seq");
  store->read_acked_ =
      SqliteQuery(raw, "SELECT acked_seq FROM sparkplug_progress WHERE data_id = ?1");
  // With 40 stored, saving 35 leaves 40 and saving 52 makes it 52. A device without a row gets the
  // seq as given.
  store->write_acked_ = SqliteQuery(
      raw,
      "INSERT INTO sparkplug_progress (data_id, acked_seq) VALUES (?1, ?2)"
      " ON CONFLICT (data_id) DO UPDATE SET acked_seq = max(acked_seq, excluded.acked_seq)");
  return store;
}

std::optional<std::uint8_t> SparkplugStore::next_bd_seq() {
  read_bd_seq_.reset();
  std::optional<std::uint8_t> next;
  if (read_bd_seq_.step("cannot read the Sparkplug node's next bdSeq")) {
    next = static_cast<std::uint8_t>(read_bd_seq_.integer(0));
  }
  // A select that stopped on a row keeps its read transaction open until it is reset.
  read_bd_seq_.reset();
  return next;
}

void SparkplugStore::save_next_bd_seq(std::uint8_t next) {
  write_bd_seq_.reset();
  write_bd_seq_.bind(1, std::int64_t{next});
  // No explicit transaction is open here, so the step itself commits, under the full sync set in
  // open.
  write_bd_seq_.step("cannot save the Sparkplug node's next bdSeq");
  write_bd_seq_.reset();
}

std::int64_t SparkplugStore::acked(std::uint32_t data_id) {
  read_acked_.reset();
  read_acked_.bind(1, std::int64_t{data_id});
  std::int64_t seq = 0;
  if (read_acked_.step("cannot read the Sparkplug progress of device " + std::to_string(data_id))) {
    seq = read_acked_.integer(0);
  }
  read_acked_.reset();
  return seq;
}

void SparkplugStore::save_progress(
    const std::vector<std::pair<std::uint32_t, std::int64_t>>& acked) {
  if (acked.empty()) return;
  const std::string what = "cannot save the Sparkplug progress";
  // If a step throws, the destructor rolls back: either all the listed devices are saved or none
  // is.
  SqliteTransaction transaction(db_);
  transaction.begin(what);
  for (const auto& [data_id, seq] : acked) {
    write_acked_.reset();
    write_acked_.bind(1, std::int64_t{data_id}).bind(2, seq);
    write_acked_.step(what);
  }
  write_acked_.reset();
  transaction.commit(what);
}

}  // namespace smd::store
