#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "sparkplug/payload_builder.h"
#include "sparkplug/sparkplug_namespace.h"

// What a configured device is to the edge node: its device id and the
// metrics of its DBIRTH, and a saved record as the readings of a DDATA.
namespace smd::sparkplug {

// The analog signals of the device's record format, as Float metrics with
// the signal's label and unit (from its config) as properties.
std::vector<DeviceMetric> device_metrics(const DeviceConfig& device);

struct RecordReadings {
  std::uint64_t time_ms = 0;  // the record's own time
  std::vector<std::pair<std::string, std::optional<float>>> readings;
};

// A saved record's analog readings; none for a record whose type or length
// the format table does not know, or whose time cannot be read (nothing a
// DBIRTH declared could carry it).
std::optional<RecordReadings> record_readings(std::uint32_t data_id, int record_type,
                                              const std::string& bytes, const std::string& time);

}  // namespace smd::sparkplug
