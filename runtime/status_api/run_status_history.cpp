/*
 * Answers two requests about one device's history: a JSON chart of minimum, average and maximum
 * per time bucket, and CSV text handed on line by line. Both first resolve the device under the
 * mutex through find_history_target, then open the history file read-only with a store of their
 * own, so the long read runs after that lock is released. A caller can end either one early and
 * still gets Found::yes, which tells that the device and its history were found, not that the
 * output is complete.
 */
#include <json/writer.h>

#include <cmath>
#include <cstdio>

#include "poll/bus_loop.h"
#include "records/record_codec.h"
#include "records/record_time.h"
#include "status/chart_buckets.h"
#include "status_api/history_chart.h"
#include "status_api/run_status.h"
#include "status_api/stored_record_text.h"
#include "store/history_store.h"

// The status page's chart and download, read from the history file.
namespace smd::status_api {

namespace {

std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

// Enough digits for a chart (readings are f32 at most); never NaN or infinity.
std::string chart_number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

// Thrown out of a row visit to end the reading: the client went away.
struct ReadingStopped {};

// With the clock at 1000000 ms and a span of 60 s the range runs from 940000 to 1000000.
TimeRange span_before_now(std::chrono::milliseconds span) {
  const std::int64_t now = received_ms_of(SystemClock::now());
  return TimeRange{now - span.count(), now};
}

// Writes one entry per bucket in the order chart_json writes the times, so the same position in
// both arrays means the same bucket. A bucket whose signal list is too short for this signal, or
// whose count is 0, gives null, so pick is never called with a count of 0. Two buckets with counts
// 0 and 4, the second with a sum of 30, average to [null,7.5].
void append_series(std::string& out, const ChartBuckets& chart, std::size_t signal,
                   double (*pick)(const ChartBuckets::Stat&)) {
  out += "[";
  bool first = true;
  for (const auto& [index, bucket] : chart.buckets()) {
    if (!first) out += ",";
    first = false;
    const bool has = signal < bucket.signals.size() && bucket.signals[signal].count > 0;
    out += has ? chart_number(pick(bucket.signals[signal])) : "null";
  }
  out += "]";
}

}  // namespace

// The checks go from the host as a whole down to the device, and target is filled only when the
// answer is Found::yes.
RunStatus::Found RunStatus::find_history_target(std::uint32_t data_id,
                                                HistoryTarget& target) const {
  const MutexLock lock(mutex_);
  if (!following_) return Found::starting;
  if (outputs_.history == nullptr) return Found::no_history;
  const auto found = by_id_.find(data_id);
  if (found == by_id_.end()) return Found::no_device;
  const DeviceConfig& config = *devices_[found->second].polled->config;
  target.path = outputs_.history->path();
  target.name = device_name(config);
  target.signals = config.signals;
  return Found::yes;
}

RunStatus::Found RunStatus::chart_json(std::uint32_t data_id, std::chrono::milliseconds span,
                                       const std::function<bool()>& wanted,
                                       std::string& json) const {
  HistoryTarget target;
  const Found found = find_history_target(data_id, target);
  if (found != Found::yes) return found;
  const TimeRange range = span_before_now(span);
  const std::unique_ptr<HistoryStore> store = HistoryStore::open_read_only(target.path);
  // When the read is given up, json stays as the caller passed it, so Found::yes alone does not
  // prove that it was written.
  const std::optional<ChartBuckets> chart = thinned_history(*store, data_id, range, wanted);
  if (!chart) return Found::yes;  // nobody waits for it any more
  json = "{\"dataId\":" + std::to_string(data_id) + ",\"name\":" + quoted(target.name) +
         ",\"sinceMs\":" + std::to_string(chart->since_ms()) +
         ",\"untilMs\":" + std::to_string(chart->until_ms()) +
         ",\"bucketMs\":" + std::to_string(chart->bucket_ms()) +
         ",\"rows\":" + std::to_string(chart->rows()) + ",\"times\":[";
  bool first = true;
  for (const auto& [index, bucket] : chart->buckets()) {
    if (!first) json += ",";
    first = false;
    json += std::to_string(chart->bucket_start(index));
  }
  json += "],\"signals\":[";
  for (std::size_t s = 0; s < chart->signals().size(); ++s) {
    // The names come from the chart, not the configuration: a signal the configuration lacks is
    // still sent, labelled with its own name and with a null unit.
    const std::string& name = chart->signals()[s];
    const auto config = target.signals.find(name);
    const bool configured = config != target.signals.end();
    if (s > 0) json += ",";
    json += "{\"signal\":" + quoted(name) + ",\"label\":" +
            quoted(configured && !config->second.label.empty() ? config->second.label : name) +
            ",\"unit\":" +
            (configured && !config->second.unit.empty() ? quoted(config->second.unit) : "null");
    json += ",\"min\":";
    append_series(json, *chart, s, [](const ChartBuckets::Stat& st) { return st.min; });
    json += ",\"avg\":";
    append_series(json, *chart, s, [](const ChartBuckets::Stat& st) {
      return st.sum / static_cast<double>(st.count);
    });
    json += ",\"max\":";
    append_series(json, *chart, s, [](const ChartBuckets::Stat& st) { return st.max; });
    json += "}";
  }
  json += "]}";
  return Found::yes;
}

RunStatus::Found RunStatus::csv_lines(std::uint32_t data_id, std::chrono::milliseconds span,
                                      const std::function<bool(const std::string&)>& line) const {
  HistoryTarget target;
  const Found found = find_history_target(data_id, target);
  if (found != Found::yes) return found;
  const std::unique_ptr<HistoryStore> store = HistoryStore::open_read_only(target.path);
  // The store is opened before the header goes out, so an exception from opening it leaves the
  // output empty. A span without rows still yields the header.
  if (!line(csv_header() + "\n")) return Found::yes;
  try {
    store->stream(data_id, std::nullopt, span_before_now(span), [&](const StoredRecord& row) {
      if (!line(record_of_row(row).csv_row() + "\n")) throw ReadingStopped{};
    });
  } catch (const ReadingStopped&) {
    // The client went away or the listener stops: nobody reads the rest.
  }
  return Found::yes;
}

}  // namespace smd::status_api
