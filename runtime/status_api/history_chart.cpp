#include "status_api/history_chart.h"

#include <limits>
#include <vector>

#include "records/published_record.h"
#include "records/record_time.h"

namespace smd::status_api {

namespace {

// Thrown out of a row visit to end the reading early.
struct NotWanted {};

}  // namespace

std::optional<ChartBuckets> thinned_history(const HistoryStore& store, std::uint32_t data_id,
                                            const TimeRange& range,
                                            const std::function<bool()>& wanted) {
  constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
  ChartBuckets chart(range.since_ms.value_or(0), range.until_ms.value_or(0) + 1);
  std::vector<double> values;
  std::size_t read = 0;
  try {
    store.stream(data_id, std::nullopt, range, [&](const StoredRecord& row) {
      if (++read % kRowsBetweenAsks == 0 && !wanted()) throw NotWanted{};
      const std::optional<std::int64_t> at = parse_time_text(row.time);
      if (!at) return;
      const PublishedRecord record =
          saved_record(row.data_id, row.record_type, row.record, row.time);
      if (record.format == nullptr) return;
      values.assign(values.size(), kNoValue);
      for (const std::string& name : record.format->analog_signals) {
        const std::size_t index = chart.signal_index(name);
        if (index == ChartBuckets::npos) continue;
        if (values.size() <= index) values.resize(index + 1, kNoValue);
        values[index] = record.value(name).value_or(kNoValue);
      }
      chart.add(*at, values);
    });
  } catch (const NotWanted&) {
    return std::nullopt;
  }
  return chart;
}

}  // namespace smd::status_api
