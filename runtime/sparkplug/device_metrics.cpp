/*
 * Turns a configured device into the metrics its DBIRTH declares, and a saved record into readings
 * for a DDATA. Both use signal names as the link between the two: the metrics come from the
 * general analog list, the readings from the list of the record's own format.
 */
#include "sparkplug/device_metrics.h"

#include <cmath>

#include "records/published_record.h"
#include "records/record_format.h"
#include "records/record_time.h"

namespace smd::sparkplug {

std::vector<DeviceMetric> device_metrics(const DeviceConfig& device) {
  std::vector<DeviceMetric> metrics;
  for (const std::string& signal : analog_signal_names()) {
    DeviceMetric metric;
    metric.name = signal;
    metric.type = SparkplugDataType::kFloat;
    // A signal without a config entry is still declared, only without label and unit; empty texts
    // are left out too.
    if (const auto found = device.signals.find(signal); found != device.signals.end()) {
      if (!found->second.label.empty()) metric.label = found->second.label;
      if (!found->second.unit.empty()) metric.unit = found->second.unit;
    }
    metrics.push_back(std::move(metric));
  }
  return metrics;
}

std::optional<RecordReadings> record_readings(std::uint32_t data_id, int record_type,
                                              const std::string& bytes, const std::string& time) {
  const PublishedRecord record = saved_record(data_id, record_type, bytes, time);
  if (record.format == nullptr || record.format->analog_signals.empty()) return std::nullopt;
  const std::optional<std::int64_t> time_ms = parse_time_text(record.time);
  // The result is unsigned, so a time before 1970 would turn into a huge one.
  if (!time_ms || *time_ms < 0) return std::nullopt;
  RecordReadings out;
  out.time_ms = static_cast<std::uint64_t>(*time_ms);
  for (const std::string& signal : record.format->analog_signals) {
    const std::optional<double> value = record.value(signal);
    // A register the device could not read is NaN in the record: an
    // explicit null upward, never a number nobody measured.
    std::optional<float> reading;
    if (value && std::isfinite(*value)) reading = static_cast<float>(*value);
    // An unreadable signal keeps its place in the list, with an empty value.
    out.readings.emplace_back(signal, reading);
  }
  return out;
}

}  // namespace smd::sparkplug
