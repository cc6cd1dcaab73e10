#pragma once

#include <cstdint>

#include "status/chart_buckets.h"
#include "store/history_store.h"

namespace smd_runtime {

// The device's rows within `range` (both ends set), read one at a time and
// thinned: each row's signals (those of its record format) into the part
// of the span its time falls in. Rows the host cannot decode are left out.
ChartBuckets thinned_history(const HistoryStore& store, std::uint32_t data_id,
                             const TimeRange& range);

}  // namespace smd_runtime
