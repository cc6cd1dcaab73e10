#pragma once

#include <string>
#include <vector>

#include "support/history_rows.h"

// The minute summary of a history file, read from outside the store, and
// the same figures worked out from the rows themselves, so a check does not
// trust the code that keeps the summary.
namespace smd_test {

using SummaryRows = std::vector<std::vector<std::string>>;

// minute, data id, rows, then count, min, max, sum of each analog signal.
inline SummaryRows kept_summary(const std::string& path) {
  return select_text(path,
                     "SELECT minute, data_id, rows,"
                     " val_0500_n, val_0500_min, val_0500_max, val_0500_sum,"
                     " val_0502_n, val_0502_min, val_0502_max, val_0502_sum,"
                     " val_0504_n, val_0504_min, val_0504_max, val_0504_sum"
                     " FROM minute_summary ORDER BY minute, data_id");
}

// The rows a chart can read (a known format, a time that can be read),
// summed up per minute of their time, rounded down.
inline SummaryRows summary_of_rows(const std::string& path) {
  const std::string by_minute =
      "CASE WHEN time_ms >= 0 THEN time_ms / 60000 ELSE -((59999 - time_ms) / 60000) END";
  std::string signals;
  for (const char* column : {"qv520_val_0500", "qv520_val_0502", "qv520_val_0504"}) {
    const std::string c = column;
    signals += ", count(" + c + "), min(" + c + "), max(" + c + "), total(" + c + ")";
  }
  return select_text(path, "SELECT " + by_minute + ", data_id, count(*)" + signals +
                               " FROM records WHERE time_ms IS NOT NULL AND record_type = " +
                               std::to_string(kQV520RecordType) +
                               " AND length(record) = " + std::to_string(qv520::kRecordLength) +
                               " GROUP BY 1, 2 ORDER BY 1, 2");
}

}  // namespace smd_test
