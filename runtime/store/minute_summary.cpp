#include "store/minute_summary.h"

#include "records/record_format.h"
#include "store/history_schema.h"

namespace smd::store {
namespace {

std::string quoted(const std::string& name) { return '"' + name + '"'; }

std::string column(const std::string& signal, const char* part) {
  return quoted(signal + "_" + part);
}

// SQLite's % keeps the sign of the dividend: rounded down by hand.
std::string minute_sql(const std::string& time_ms) {
  return "((" + time_ms + " - (((" + time_ms + " % 60000) + 60000) % 60000)) / 60000)";
}

bool has_signal(const RecordFormat& format, const std::string& signal) {
  for (const std::string& own : format.analog_signals) {
    if (own == signal) return true;
  }
  return false;
}

// The row's column of `signal` in `format`, NULL when the format has none.
std::string reading(const RecordFormat& format, const std::string& signal, const std::string& row) {
  if (!has_signal(format, signal)) return "NULL";
  return row + quoted(typed_column(format, signal));
}

std::string insert_columns() {
  std::string columns = "minute, data_id, rows";
  for (const std::string& signal : summary_signals()) {
    for (const char* part : {"n", "min", "max", "sum"}) columns += ", " + column(signal, part);
  }
  return columns;
}

// Added to an entry already there: counts and sums add up; min() and max()
// of SQLite are NULL when either side is, so an empty side gives way.
std::string merge_clause() {
  std::string set = " ON CONFLICT (minute, data_id) DO UPDATE SET rows = rows + excluded.rows";
  for (const std::string& signal : summary_signals()) {
    const std::string n = column(signal, "n");
    const std::string low = column(signal, "min");
    const std::string high = column(signal, "max");
    const std::string sum = column(signal, "sum");
    set += ", " + n + " = " + n + " + excluded." + n;
    set += ", " + low + " = coalesce(min(" + low + ", excluded." + low + "), " + low +
           ", excluded." + low + ")";
    set += ", " + high + " = coalesce(max(" + high + ", excluded." + high + "), " + high +
           ", excluded." + high + ")";
    set += ", " + sum + " = " + sum + " + excluded." + sum;
  }
  return set;
}

// A row counts when the host can decode it and its time can be read: the
// rows a chart of the rows themselves would take.
std::string decodable(const RecordFormat& format, const std::string& row) {
  return row + "time_ms IS NOT NULL AND " + row + "record_type = " + std::to_string(format.type) +
         " AND length(" + row + "record) = " + std::to_string(format.length);
}

}  // namespace

std::int64_t minute_of_ms(std::int64_t time_ms) {
  std::int64_t minute = time_ms / kMinuteMs;
  if (time_ms % kMinuteMs < 0) --minute;
  return minute;
}

const std::vector<std::string>& summary_signals() { return analog_signal_names(); }

std::string minute_summary_schema_sql() {
  std::string table =
      "CREATE TABLE minute_summary ("
      "  minute INTEGER NOT NULL,"
      "  data_id INTEGER NOT NULL,"
      "  rows INTEGER NOT NULL";
  for (const std::string& signal : summary_signals()) {
    table += ", " + column(signal, "n") + " INTEGER NOT NULL";
    table += ", " + column(signal, "min") + " REAL";
    table += ", " + column(signal, "max") + " REAL";
    table += ", " + column(signal, "sum") + " REAL NOT NULL";
  }
  table += ", PRIMARY KEY (minute, data_id)) WITHOUT ROWID;";
  for (const RecordFormat& format : record_formats()) {
    std::string values = minute_sql("NEW.time_ms") + ", NEW.data_id, 1";
    for (const std::string& signal : summary_signals()) {
      const std::string value = reading(format, signal, "NEW.");
      values +=
          ", " + value + " IS NOT NULL, " + value + ", " + value + ", coalesce(" + value + ", 0)";
    }
    table += "CREATE TRIGGER " + quoted("records_into_minute_summary_" + format.name) +
             " AFTER INSERT ON records WHEN " + decodable(format, "NEW.") +
             " BEGIN INSERT INTO minute_summary (" + insert_columns() + ") VALUES (" + values +
             ")" + merge_clause() + "; END;";
  }
  return table;
}

std::string minute_summary_from_rows_sql() {
  std::string sql;
  for (const RecordFormat& format : record_formats()) {
    std::string values = minute_sql("time_ms") + ", data_id, count(*)";
    for (const std::string& signal : summary_signals()) {
      const std::string value = reading(format, signal, "");
      values +=
          ", count(" + value + "), min(" + value + "), max(" + value + "), total(" + value + ")";
    }
    // WHERE true: an upsert after a SELECT needs it to be read as one.
    sql += "INSERT INTO minute_summary (" + insert_columns() + ") SELECT * FROM (SELECT " + values +
           " FROM records WHERE " + decodable(format, "") + " GROUP BY 1, 2) WHERE true" +
           merge_clause() + ";";
  }
  return sql;
}

std::string minute_summary_trim_sql() {
  return "DELETE FROM minute_summary WHERE minute < coalesce((SELECT " +
         minute_sql("min(time_ms)") + " FROM records), 9223372036854775807)";
}

std::string minute_summary_read_sql() {
  std::string columns = "s.minute, s.rows";
  for (const std::string& signal : summary_signals()) {
    for (const char* part : {"n", "min", "max", "sum"}) columns += ", s." + column(signal, part);
  }
  // The minutes are counted out (a recursive query's queue hands them on
  // in that order) and each looked up by the whole key; no sort.
  return "WITH RECURSIVE span(minute) AS (SELECT ?2 UNION ALL SELECT minute + 1 FROM span"
         " WHERE minute < ?3) SELECT " +
         columns +
         " FROM span CROSS JOIN minute_summary AS s ON s.minute = span.minute AND s.data_id = ?1";
}

}  // namespace smd::store
