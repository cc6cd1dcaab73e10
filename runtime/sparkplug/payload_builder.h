#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sparkplug/data_type.h"
#include "sparkplug/sparkplug_namespace.h"

// Builders of the payloads an edge node publishes. Each takes what the
// message says (times, counters, readings) as arguments and returns the
// encoded bytes; none reads a clock or keeps state.
namespace smd::sparkplug {

// Names of the node's own metrics, as host applications look them up.
inline constexpr const char* kBdSeqMetric = "bdSeq";
inline constexpr const char* kRebirthMetric = "Node Control/Rebirth";
inline constexpr const char* kVersionMetric = "Node Info/Version";
inline constexpr const char* kDeviceCountMetric = "Node Info/Device Count";

// The property keys that carry a signal's label and unit in a DBIRTH.
inline constexpr const char* kLabelProperty = "label";
inline constexpr const char* kUnitProperty = "engUnit";

struct NodeBirth {
  std::uint64_t send_time_ms = 0;
  std::uint8_t bd_seq = 0;
  std::string version;
  std::uint32_t device_count = 0;
};

// A device's metric as its DBIRTH declares it. `alias` 0 means none: the
// metric is then always sent by name.
struct DeviceMetric {
  std::string name;
  SparkplugDataType type = SparkplugDataType::kFloat;
  std::uint64_t alias = 0;
  std::optional<std::string> label;
  std::optional<std::string> unit;
};

struct DeviceBirth {
  std::uint64_t send_time_ms = 0;
  std::uint8_t seq = 0;
  const std::vector<DeviceMetric>* metrics = nullptr;
};

// One reading of a record: the metric it belongs to and its value; no value
// is sent as an explicit null (a register the device could not read).
struct MetricReading {
  const DeviceMetric* metric = nullptr;
  std::optional<float> value;
};

struct DeviceData {
  std::uint64_t send_time_ms = 0;
  std::uint8_t seq = 0;
  std::uint64_t record_time_ms = 0;  // the device's time of the record
  bool historical = false;           // sent late, from the history
  std::vector<MetricReading> readings;
};

// NBIRTH: seq 0, bdSeq, Node Control/Rebirth false, the version and the
// number of devices.
std::string build_node_birth(const NodeBirth& birth);
// NDEATH: only the bdSeq, and no seq (it is the MQTT will, sent by the
// broker at any point of the sequence).
std::string build_node_death(std::uint8_t bd_seq, std::uint64_t send_time_ms);
// NDATA with the number of devices, after a device came or went.
std::string build_device_count_data(std::uint32_t device_count, std::uint64_t send_time_ms,
                                    std::uint8_t seq);
// DBIRTH: every metric the device will send, with its datatype, alias and
// label/unit properties, each value null until the first DDATA.
std::string build_device_birth(const DeviceBirth& birth);
// DDATA: one record. A metric with an alias is sent by alias only.
std::string build_device_data(const DeviceData& data);
// DDEATH: seq only.
std::string build_device_death(std::uint64_t send_time_ms, std::uint8_t seq);

}  // namespace smd::sparkplug
