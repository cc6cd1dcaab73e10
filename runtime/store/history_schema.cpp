#include "store/history_schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/errors.h"
#include "records/published_record.h"
#include "records/record_time.h"
#include "store/minute_summary.h"

namespace smd::store {
namespace {

std::string sql_type(FieldKind kind) { return kind == FieldKind::f32 ? "REAL" : "INTEGER"; }

// Field 1 of a table_info row is the column's name. The table name goes into the SQL unquoted, so
// it must be a plain identifier.
std::vector<std::string> column_names(SqliteDb& db, const std::string& table) {
  std::vector<std::string> names;
  SqliteQuery info(db, "PRAGMA table_info(" + table + ")");
  while (info.step("cannot read the layout of " + table)) names.push_back(info.text(1));
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Version 1: the layout of 0.9.0, made whole. Files from before the stream
// columns get them; their old rows keep NULL and are never published.
void records_with_seq(SqliteDb& db) {
  // An existing records table is left as it is by IF NOT EXISTS, so seq and saved_at are added
  // separately below; a new table gets them the same way.
  db.exec(
      "CREATE TABLE IF NOT EXISTS records ("
      "  row_id INTEGER PRIMARY KEY,"
      "  data_id INTEGER NOT NULL,"
      "  record_type INTEGER NOT NULL,"
      "  time TEXT NOT NULL,"
      "  record BLOB NOT NULL);"
      "CREATE INDEX IF NOT EXISTS records_by_device ON records (data_id, record_type, row_id);",
      "cannot create the records table");
  const std::vector<std::string> present = column_names(db, "records");
  for (const char* column : {"seq", "saved_at"}) {
    // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a duplicate, hence the check.
    if (has(present, column)) continue;
    db.exec(std::string("ALTER TABLE records ADD COLUMN ") + column + " INTEGER",
            std::string("cannot add the ") + column + " column");
  }
  // Must follow the loop, since the index needs seq to exist. A unique index accepts many NULLs,
  // so old rows without a seq do not collide.
  db.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS records_by_seq ON records (data_id, seq);"
      "CREATE TABLE IF NOT EXISTS mqtt_progress ("
      "  data_id INTEGER PRIMARY KEY,"
      "  acked_seq INTEGER NOT NULL);",
      "cannot index the records by device and seq");
}

// Shows each typed column under the reading's plain name: format qv520 with column val_0500
// selects "qv520_val_0500" AS "val_0500". Rows of the right type but another length are left out
// of the view.
std::string view_sql(const RecordFormat& format) {
  std::string columns = "row_id, data_id, time";
  for (const std::string& column : format.value_columns()) {
    columns += ", \"" + typed_column(format, column) + "\" AS \"" + column + '"';
  }
  columns += ", record";
  return "CREATE VIEW \"" + format.name + "_records\" AS SELECT " + columns +
         " FROM records WHERE record_type = " + std::to_string(format.type) +
         " AND length(record) = " + std::to_string(format.length) + ";";
}

// Version 2: readings typed once at save time instead of decoded from the
// bytes by every query; rows saved before get theirs here, decoded by the
// same code that decodes a published record.
void typed_and_indexed(SqliteDb& db) {
  // SQLite accepts a NOT NULL column on an existing table only with a non-null default, so
  // restored needs its DEFAULT 0.
  std::string add =
      "ALTER TABLE records ADD COLUMN time_ms INTEGER;"
      "ALTER TABLE records ADD COLUMN received_at_ms INTEGER;"
      "ALTER TABLE records ADD COLUMN restored INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE records ADD COLUMN restored_from_seq INTEGER;";
  for (const RecordFormat& format : record_formats()) {
    for (const RecordField& field : format.fields) {
      for (std::size_t i = 0; i < field.count; ++i) {
        // A field with count 3 becomes name_0, name_1 and name_2. These names must match those of
        // value_columns(), because the UPDATE below takes its columns from typed_columns() and
        // cannot be prepared if one is missing.
        const std::string column =
            field.count == 1 ? field.name : field.name + "_" + std::to_string(i);
        add += "ALTER TABLE records ADD COLUMN \"" + typed_column(format, column) + "\" " +
               sql_type(field.kind) + ";";
      }
    }
  }
  db.exec(add, "cannot add the typed columns");

  const std::vector<std::string>& typed = typed_columns();
  // Parameter ?1 is the row id, ?3 the instant, and the typed columns start at ?4 in
  // typed_columns() order, so typed[2] is ?6. The binding below uses the same offset.
  std::string update = "UPDATE records SET time_ms = ?3";
  for (std::size_t i = 0; i < typed.size(); ++i) {
    update += ", \"" + typed[i] + "\" = ?" + std::to_string(i + 4);
  }
  update += " WHERE row_id = ?1";
  SqliteQuery write(db, update);
  SqliteQuery read(db, "SELECT row_id, data_id, record_type, time, record FROM records");
  while (read.step("cannot read the rows to type them")) {
    const PublishedRecord record =
        saved_record(static_cast<std::uint32_t>(read.integer(1)), static_cast<int>(read.integer(2)),
                     read.blob(4), read.text(3));
    // A time saved before times carried an offset is local time, as its
    // stamp says; the text stays as it was saved.
    write.bind(1, read.integer(0));
    write.bind(3, parse_time_text(record.time));
    // A record of no known format has no readings to bind; its instant is still written.
    if (record.format != nullptr) {
      const std::vector<std::string> columns = record.format->value_columns();
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto at =
            std::find(typed.begin(), typed.end(), typed_column(*record.format, columns[c]));
        const double value = record.values[c];
        const int index = static_cast<int>(at - typed.begin()) + 4;
        // NaN and the infinities become NULL, so a query sees a missing reading instead of a
        // number that would upset comparisons and sums.
        if (std::isfinite(value)) {
          write.bind(index, value);
        } else {
          write.bind_null(index);
        }
      }
    }
    write.step("cannot type a row");
    write.reset();
  }
  // Made after the loop, so the index is built once from the filled time_ms and not updated for
  // each row.
  db.exec("CREATE INDEX IF NOT EXISTS records_by_device_time ON records (data_id, time_ms);",
          "cannot index the records by device and time");
  for (const RecordFormat& format : record_formats()) {
    // CREATE VIEW fails when the name is taken, so a view left from an older layout is dropped
    // first.
    db.exec("DROP VIEW IF EXISTS \"" + format.name + "_records\";" + view_sql(format),
            "cannot make the " + format.name + "_records view");
  }
}

// Version 3: a device's seq lives in device_seq, raised by every row saved,
// never lowered by one deleted (retention, a full disk's clean-up). It
// starts from the larger of the device's newest row and its acknowledged
// seq: a device whose rows are all gone goes on above what the broker has.
void seq_kept_apart(SqliteDb& db) {
  db.exec(
      "CREATE TABLE device_seq ("
      "  data_id INTEGER PRIMARY KEY,"
      "  last_seq INTEGER NOT NULL);"
      "INSERT INTO device_seq (data_id, last_seq)"
      "  SELECT data_id, max(last_seq) FROM ("
      "    SELECT data_id, max(seq) AS last_seq FROM records WHERE seq IS NOT NULL"
      "      GROUP BY data_id"
      "    UNION ALL SELECT data_id, acked_seq FROM mqtt_progress)"
      "  GROUP BY data_id;"
      // Whatever inserts a row keeps its device's seq at least as high.
      "CREATE TRIGGER records_raise_device_seq AFTER INSERT ON records"
      "  WHEN NEW.seq IS NOT NULL BEGIN"
      "    INSERT INTO device_seq (data_id, last_seq) VALUES (NEW.data_id, NEW.seq)"
      "      ON CONFLICT (data_id) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq);"
      "  END;"
      // Indexes a commit appends to at their end, but for the seq's: each
      // per-device index costs every commit a leaf page per device (and
      // their splits), which is most of what a commit writes. The instant
      // leads, so a time range reads the rows of that range, each device's
      // entries side by side in the index.
      "DROP INDEX IF EXISTS records_by_device;"
      "DROP INDEX IF EXISTS records_by_device_time;"
      "CREATE INDEX records_by_time ON records (time_ms, data_id);",
      "cannot keep each device's seq apart from its rows");
}

// Version 4: no index keyed by device on the write path. On a file that has
// run for days each device's entries of a (data_id, seq) index sit on leaf
// pages of their own, so every commit wrote one page per device however
// few rows each added. A device's seq grows with the row id, so its rows
// are read in row order from a known row on (the outbox), or newest first
// from its newest row; a time range keeps the instant's index.
// Each device's newest row id is kept beside its seq (the same row of
// device_seq, which every insert changes anyway), so its newest rows are
// read back from there, not from the end of every device's rows.
void rows_in_insertion_order(SqliteDb& db) {
  db.exec(
      "DROP INDEX IF EXISTS records_by_seq;"
      "ALTER TABLE device_seq ADD COLUMN last_row_id INTEGER;"
      // One pass over the rows for every device, also one whose rows are
      // all from before seqs were saved (its seq starts from 0 as before).
      "INSERT INTO device_seq (data_id, last_seq, last_row_id)"
      "  SELECT data_id, 0, max(row_id) FROM records WHERE 1 GROUP BY data_id"
      "  ON CONFLICT (data_id) DO UPDATE SET last_row_id = excluded.last_row_id;"
      "DROP TRIGGER records_raise_device_seq;"
      "CREATE TRIGGER records_raise_device_seq AFTER INSERT ON records"
      "  WHEN NEW.seq IS NOT NULL BEGIN"
      "    INSERT INTO device_seq (data_id, last_seq, last_row_id)"
      "      VALUES (NEW.data_id, NEW.seq, NEW.row_id)"
      "      ON CONFLICT (data_id) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq),"
      "        last_row_id = excluded.last_row_id;"
      "  END;",
      "cannot drop the index by device and seq");
}

// Version 5: the Sparkplug B edge node's own state: the bdSeq its next
// session uses (one row), and how far each device's rows are known to have
// reached the broker, apart from mqtt_progress: each publisher has its own.
void sparkplug_state(SqliteDb& db) {
  db.exec(
      "CREATE TABLE sparkplug_node ("
      "  id INTEGER PRIMARY KEY CHECK (id = 1),"
      "  next_bd_seq INTEGER NOT NULL CHECK (next_bd_seq BETWEEN 0 AND 255));"
      "CREATE TABLE sparkplug_progress ("
      "  data_id INTEGER PRIMARY KEY,"
      "  acked_seq INTEGER NOT NULL);",
      "cannot add the Sparkplug node's tables");
}

// Version 6: each device's rows summed up per minute (see minute_summary.h)
// for the day's and the week's charts, from the rows already there in one
// pass, and from then on by every insert.
void minute_summaries(SqliteDb& db) {
  db.exec(minute_summary_schema_sql(), "cannot add the minute summary");
  db.exec(minute_summary_from_rows_sql(), "cannot sum up the rows per minute");
}

struct Migration {
  int version;
  void (*apply)(SqliteDb& db);
};

constexpr Migration kMigrations[] = {
    {1, records_with_seq},        {2, typed_and_indexed}, {3, seq_kept_apart},
    {4, rows_in_insertion_order}, {5, sparkplug_state},   {6, minute_summaries},
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kHistorySchemaVersion,
              "one migration per version");

}  // namespace

// The format's name in front keeps readings of the same name in two formats apart, as they share
// one table.
std::string typed_column(const RecordFormat& format, const std::string& column) {
  return format.name + "_" + column;
}

// Built on the first call and kept for the life of the process, so the reference stays valid. A
// format's columns stand next to each other in value_columns() order; HistoryStore::insert_row
// relies on this when it finds the first one and counts on from there.
const std::vector<std::string>& typed_columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> all;
    for (const RecordFormat& format : record_formats()) {
      for (const std::string& column : format.value_columns()) {
        all.push_back(typed_column(format, column));
      }
    }
    return all;
  }();
  return columns;
}

// SQLite reports 0 for a database that never set user_version, so a new file runs through every
// migration.
int history_schema_version(SqliteDb& db) {
  return static_cast<int>(db.integer_of("PRAGMA user_version", "cannot read the schema version"));
}

void migrate_history(SqliteDb& db) {
  for (const Migration& migration : kMigrations) {
    SqliteTransaction transaction(db);
    transaction.begin("cannot start bringing the layout up to date");
    // Read under the write lock: two hosts starting together migrate once.
    const int version = history_schema_version(db);
    if (version > kHistorySchemaVersion) {
      throw StoreError(db.label() + ": schema version " + std::to_string(version) +
                       " is newer than this smd-host knows (" +
                       std::to_string(kHistorySchemaVersion) +
                       "); use the smd-host that wrote it, or a newer one");
    }
    // A file at version 1 skips the first step here and runs the second. Nothing was written in a
    // skipped round, so its transaction needs no commit.
    if (version >= migration.version) continue;
    migration.apply(db);
    db.exec("PRAGMA user_version = " + std::to_string(migration.version),
            "cannot record the schema version");
    transaction.commit("cannot save the layout brought up to date to version " +
                       std::to_string(migration.version));
  }
}

// Throws for older files as well as newer ones. HistoryStore::open_read_only therefore compares
// the version first and reads an older file through its legacy columns instead of calling this.
void require_current_history(SqliteDb& db) {
  const int version = history_schema_version(db);
  if (version == kHistorySchemaVersion) return;
  if (version > kHistorySchemaVersion) {
    throw StoreError(db.label() + ": schema version " + std::to_string(version) +
                     " is newer than this smd-host knows (" +
                     std::to_string(kHistorySchemaVersion) + "); use a newer smd-host");
  }
  throw StoreError(db.label() + ": written by an older smd-host (schema version " +
                   std::to_string(version) + ", this one reads " +
                   std::to_string(kHistorySchemaVersion) +
                   "); the next `smd-host run --history` on it brings it up to date");
}

}  // namespace smd::store
