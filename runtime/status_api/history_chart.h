#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "status/chart_buckets.h"
#include "status_api/status_api_namespace.h"
#include "store/history_store.h"

namespace smd::status_api {

// The device's rows within `range` (both ends set), read one at a time and
// thinned: each row's signals (those of its record format) into the part
// of the span its time falls in. Rows the host cannot decode are left out.
// `wanted` is asked every kRowsBetweenAsks rows: once false, the read ends
// and nullopt is returned (a long read is not waited for at a stop).
inline constexpr std::size_t kRowsBetweenAsks = 4096;
std::optional<ChartBuckets> thinned_history(const HistoryStore& store, std::uint32_t data_id,
                                            const TimeRange& range,
                                            const std::function<bool()>& wanted);

}  // namespace smd::status_api
