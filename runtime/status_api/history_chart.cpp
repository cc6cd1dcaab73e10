/*
 * Lays out an empty chart for a time range and fills it from a device's stored history.
 * thinned_history() picks the source: the minute summary when the chart's parts and edges are
 * whole minutes and the store has one, else the single rows. Both readers add into the same chart
 * and return false when `wanted` ends them early, and the partly filled chart is then dropped.
 */
#include "status_api/history_chart.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "records/published_record.h"
#include "records/record_time.h"
#include "store/minute_summary.h"

namespace smd::status_api {

namespace {

// Thrown out of a row visit to end the reading early.
struct NotWanted {};

constexpr std::int64_t kMinuteMs = store::kMinuteMs;

// Rounded down, also below zero.
std::int64_t floor_div(std::int64_t value, std::int64_t by) {
  std::int64_t quotient = value / by;
  // Division truncates toward zero, so a negative remainder means the quotient is one too high: -7
  // / 5 gives -1 remainder -2, corrected to -2. Holds for a positive `by`.
  if (value % by < 0) --quotient;
  return quotient;
}

}  // namespace

ChartBuckets chart_parts(const TimeRange& range) {
  const std::int64_t since = range.since_ms.value_or(0);
  // An end before the start is raised to it, so the span is at least one millisecond.
  const std::int64_t until = std::max(range.until_ms.value_or(0), since);
  const auto most = static_cast<std::int64_t>(ChartBuckets::kMostBuckets);
  // `until` is inclusive while the chart's end is exclusive, hence the + 1 on both sides. A span
  // this short keeps its exact edges.
  if (until - since + 1 <= most * kMinuteMs) return ChartBuckets(since, until + 1);
  const std::int64_t first = store::minute_of_ms(since);
  const std::int64_t last = store::minute_of_ms(until);
  // One part fewer than the most, for the one alignment may add.
  const std::int64_t minutes = (last - first + 1 + most - 2) / (most - 1);
  // With a most of 5, minutes 4 to 20 are 17 minutes: (17 + 3) / 4 gives parts of 5, the edges
  // widen to 0 and 25, and 5 parts result.
  const std::int64_t start = floor_div(first, minutes) * minutes;
  const std::int64_t end = (floor_div(last, minutes) + 1) * minutes;
  return ChartBuckets(start * kMinuteMs, end * kMinuteMs,
                      static_cast<std::size_t>((end - start) / minutes));
}

bool in_whole_minutes(const ChartBuckets& chart) {
  return chart.bucket_ms() % kMinuteMs == 0 && chart.since_ms() % kMinuteMs == 0 &&
         chart.until_ms() % kMinuteMs == 0;
}

bool thin_rows(const HistoryStore& store, std::uint32_t data_id, ChartBuckets& chart,
               const std::function<bool()>& wanted) {
  constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
  // The chart's end is exclusive and the range's inclusive, so the last millisecond is taken off.
  const TimeRange range{chart.since_ms(), chart.until_ms() - 1};
  std::vector<double> values;
  std::size_t read = 0;
  try {
    store.stream(data_id, std::nullopt, range, [&](const StoredRecord& row) {
      // The visitor returns nothing, so an exception is its way out. Rows are counted before
      // decoding, so undecodable ones also bring the next ask nearer.
      if (++read % kRowsBetweenAsks == 0 && !wanted()) throw NotWanted{};
      const std::optional<std::int64_t> at = parse_time_text(row.time);
      if (!at) return;
      const PublishedRecord record =
          saved_record(row.data_id, row.record_type, row.record, row.time);
      if (record.format == nullptr) return;
      // The vector is reused between rows; without this reset a signal missing from this row would
      // repeat the previous row's value.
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
    return false;
  }
  return true;
}

bool thin_minutes(const HistoryStore& store, std::uint32_t data_id, ChartBuckets& chart,
                  const std::function<bool()>& wanted) {
  const std::vector<std::string>& names = store::summary_signals();
  std::vector<std::size_t> index;  // the chart's index of each summed-up signal
  std::vector<ChartBuckets::Stat> stats;
  std::size_t read = 0;
  bool ended = false;
  // The last minute is inclusive: a chart ending at minute 25 reads up to minute 24.
  store.visit_minutes(
      data_id, chart.since_ms() / kMinuteMs, chart.until_ms() / kMinuteMs - 1,
      [&](const MinuteSummary& minute) {
        if (++read % kRowsBetweenAsks == 0 && !wanted()) {
          ended = true;
          return false;
        }
        if (minute.rows == 0) return true;
        // Named in the chart once it has rows, as the rows would be.
        if (index.empty()) {
          for (const std::string& name : names) index.push_back(chart.signal_index(name));
        }
        // Sized after the names are registered above, so each index taken from the chart fits.
        stats.assign(chart.signals().size(), ChartBuckets::Stat{});
        for (std::size_t s = 0; s < names.size() && s < minute.signals.size(); ++s) {
          if (index[s] == ChartBuckets::npos) continue;
          const MinuteSummary::Signal& signal = minute.signals[s];
          stats[index[s]] = {static_cast<std::size_t>(signal.count), signal.min, signal.max,
                             signal.sum};
        }
        // The minute's start stands for the whole minute, which holds because no part's edge falls
        // inside a minute.
        chart.add_summed(minute.minute * kMinuteMs, static_cast<std::size_t>(minute.rows), stats);
        return true;
      });
  return !ended;
}

std::optional<ChartBuckets> thinned_history(const HistoryStore& store, std::uint32_t data_id,
                                            const TimeRange& range,
                                            const std::function<bool()>& wanted) {
  ChartBuckets chart = chart_parts(range);
  const bool summed = in_whole_minutes(chart) && store.has_minute_summary();
  const bool read = summed ? thin_minutes(store, data_id, chart, wanted)
                           : thin_rows(store, data_id, chart, wanted);
  if (!read) return std::nullopt;
  return chart;
}

}  // namespace smd::status_api
