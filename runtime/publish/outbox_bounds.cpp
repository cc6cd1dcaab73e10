/*
 * Finds how far one device's unsent rows must be skipped, first by count, then by walking upward
 * from there to the first row young enough to keep.
 */
#include "publish/outbox_bounds.h"

#include <algorithm>
#include <iterator>

namespace smd::publish {

OutboxFloors outbox_floors(const OutboxLimits& limits, std::int64_t acked, std::int64_t newest,
                           std::int64_t cutoff, int batch, const OutboxRowsAfter& rows_after) {
  OutboxFloors floors;
  floors.by_count = acked;
  // With acked 100, newest 1000 and a maximum of 500, the floor is 500 and 501..1000 stay.
  if (newest - acked > limits.max_records) floors.by_count = newest - limits.max_records;
  floors.by_age = floors.by_count;
  for (int limit = 1;; limit = batch) {
    const std::vector<OutboxRow> rows = rows_after(floors.by_age, limit);
    auto young = std::find_if(rows.begin(), rows.end(),
                              [&](const OutboxRow& row) { return row.saved_at >= cutoff; });
    if (young != rows.begin()) floors.by_age = std::prev(young)->seq;
    if (young != rows.end()) {
      floors.oldest_kept_seq = young->seq;
      floors.oldest_kept_saved_at = young->saved_at;
      break;
    }
    // A short read means no rows are left, so all were too old.
    if (rows.size() < static_cast<std::size_t>(limit)) break;
  }
  return floors;
}

}  // namespace smd::publish
