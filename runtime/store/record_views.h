#pragma once

#include <string>

#include "records/record_format.h"

// The history's decoded views: one per record format, "<name>_records",
// with row_id, data_id, time, one column per value column of the format and
// the record's bytes, over the rows of that type and length. Plain SQL (no
// functions of ours), so any SQLite client can read them:
//   sqlite3 history.db "select time, val_0500 from qv520_records"
namespace smd_runtime {

std::string record_view_name(const RecordFormat& format);

// CREATE VIEW IF NOT EXISTS for every format of the table.
std::string record_views_sql();

// An SQL expression of the instant a row's time text names, in milliseconds
// since 1970 UTC: a time with an offset as written, one without (saved
// before times carried their offset) as local time.
std::string row_time_ms_sql();

}  // namespace smd_runtime
