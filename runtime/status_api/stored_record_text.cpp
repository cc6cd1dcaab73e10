/*
 * Rebuilds a published record from a stored history row; received_at is set only when the row has
 * a receive time.
 */
#include "status_api/stored_record_text.h"

#include <chrono>

#include "records/record_time.h"

namespace smd::status_api {

PublishedRecord record_of_row(const StoredRecord& row) {
  PublishedRecord record = saved_record(row.data_id, row.record_type, row.record, row.time);
  record.restored = row.restored;
  if (row.received_at_ms) {
    record.received_at =
        clock_text(SystemClock::time_point(std::chrono::milliseconds(*row.received_at_ms)));
  }
  return record;
}

}  // namespace smd::status_api
