#pragma once

#include <string>
#include <vector>

#include "records/record_format.h"
#include "store/sqlite_db.h"
#include "store/store_namespace.h"

// The history database's layout, versioned with PRAGMA user_version and
// brought up to date by ordered migrations, each in one transaction with
// its version number:
//   0  files of smd-host 0.9.0 and before (no version set)
//   1  records with seq and saved_at, mqtt_progress
//   2  each known format's readings as typed columns, filled in at save
//      time; time_ms (the record's instant) indexed with the device;
//      received_at_ms; restored and restored_from_seq; the decoded views
//      plain selects of those columns
//   3  each device's last seq kept apart from its rows (device_seq), so
//      deleting rows never gives a seq again; records_by_device dropped
//      (the seq index serves its queries) and the instant's index led by
//      the instant (time_ms, data_id): one per-device index left
//   4  the (data_id, seq) index dropped: commits append to the end of every
//      index; a device's rows are read in row order (its seq grows with it)
//   5  the Sparkplug edge node's next bdSeq (sparkplug_node) and its own
//      progress per device (sparkplug_progress)
//   6  each device's rows summed up per minute (minute_summary), kept by a
//      trigger on every insert
namespace smd::store {

constexpr int kHistorySchemaVersion = 6;
// The first version whose rows carry every column a reader asks for.
constexpr int kTypedHistoryVersion = 2;
// From this version on the instant's index (time_ms, data_id) is there.
constexpr int kInstantIndexHistoryVersion = 3;
// From this version on device_seq keeps each device's newest row id.
constexpr int kNewestRowHistoryVersion = 4;
// From this version on minute_summary is there.
constexpr int kMinuteSummaryHistoryVersion = 6;

// The version the file is at; 0 for a file of 0.9.0 or an empty one.
int history_schema_version(SqliteDb& db);

// Creates (an empty file) or migrates the file to kHistorySchemaVersion.
// StoreError naming the file when it is newer than this host knows.
void migrate_history(SqliteDb& db);

// StoreError unless the file is at kHistorySchemaVersion (for readers,
// which never write).
void require_current_history(SqliteDb& db);

// The column of `format`'s reading `column` in the records table:
// "qv520_val_0500".
std::string typed_column(const RecordFormat& format, const std::string& column);

// Every typed column of every format, in table order.
const std::vector<std::string>& typed_columns();

}  // namespace smd::store
