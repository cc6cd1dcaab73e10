#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "status/chart_buckets.h"
#include "status_api/status_api_namespace.h"
#include "store/history_store.h"

namespace smd::status_api {

// The device's history within `range` (both ends set), thinned: each
// row's signals (those of its record format) into the part of the span
// its time falls in. Rows the host cannot decode are left out. `wanted` is
// asked every kRowsBetweenAsks rows or minutes: once false, the read ends
// and nullopt is returned (a long read is not waited for at a stop).
// A span whose parts are a minute or longer (a day, a week) is read from
// the minute summary, in whole-minute parts (see chart_parts()); a shorter
// one, or a file without the summary, from the rows.
inline constexpr std::size_t kRowsBetweenAsks = 4096;
std::optional<ChartBuckets> thinned_history(const HistoryStore& store, std::uint32_t data_id,
                                            const TimeRange& range,
                                            const std::function<bool()>& wanted);

// The empty chart of `range`: at most ChartBuckets::kMostBuckets parts.
// Where a part would be a minute or longer it is a whole number of
// minutes, the parts aligned on multiples of it since 1970 and the span
// widened to the edges of its first and last parts, so a part is the sum
// of its minutes and a chart drawn again a moment later keeps its parts.
ChartBuckets chart_parts(const TimeRange& range);
// The chart's parts are whole minutes, aligned on minutes.
bool in_whole_minutes(const ChartBuckets& chart);

// The device's rows in the chart's span, into it one by one; false when
// `wanted` said stop.
bool thin_rows(const HistoryStore& store, std::uint32_t data_id, ChartBuckets& chart,
               const std::function<bool()>& wanted);
// The same from the minute summary, a chart in whole minutes only: the
// same parts with the same counts, least and greatest values and sums
// (added up in another order, so a mean may differ in its last digits).
bool thin_minutes(const HistoryStore& store, std::uint32_t data_id, ChartBuckets& chart,
                  const std::function<bool()>& wanted);

}  // namespace smd::status_api
