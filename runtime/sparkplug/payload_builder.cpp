/*
 * Encodes the node's and devices' births, deaths and data as Sparkplug B protobuf bytes. The
 * functions keep no state: sequence numbers, bdSeq and times come from the caller, and a payload
 * that cannot be built raises std::logic_error. Births declare the metrics by name, and device
 * data then refers to them by alias where one was given.
 */
#include "sparkplug/payload_builder.h"

#include <stdexcept>

#include "sparkplug/sparkplug_payload.pb.h"

namespace smd::sparkplug {
namespace {

using Wire = smd::sparkplug::wire::SparkplugPayload;

std::string encoded(const Wire& payload) {
  std::string bytes;
  if (!payload.SerializeToString(&bytes)) {
    throw std::logic_error("a Sparkplug payload could not be encoded");
  }
  return bytes;
}

// Keys and values are two parallel lists matched by position, so each key must be added together
// with its value.
void add_string_property(Wire::PropertySet& properties, const char* key, const std::string& value) {
  properties.add_keys(key);
  auto* property = properties.add_values();
  property->set_type(wire_number(SparkplugDataType::kString));
  property->set_string_value(value);
}

// The returned metric belongs to the payload and has no value yet; the caller sets one or marks it
// null.
Wire::Metric& add_metric(Wire& payload, const char* name, SparkplugDataType type,
                         std::uint64_t time_ms) {
  auto* metric = payload.add_metrics();
  metric->set_name(name);
  metric->set_datatype(wire_number(type));
  metric->set_timestamp(time_ms);
  return *metric;
}

}  // namespace

std::string build_node_birth(const NodeBirth& birth) {
  Wire payload;
  payload.set_timestamp(birth.send_time_ms);
  payload.set_seq(0);
  // Counts go as Int64 (the 64-bit value field): decoders disagree on which
  // field an unsigned 32-bit value travels in, and none on this one.
  add_metric(payload, kBdSeqMetric, SparkplugDataType::kInt64, birth.send_time_ms)
      .set_long_value(birth.bd_seq);
  // Announced as false so that a host knows the metric it can set to true in an NCMD.
  add_metric(payload, kRebirthMetric, SparkplugDataType::kBoolean, birth.send_time_ms)
      .set_boolean_value(false);
  add_metric(payload, kVersionMetric, SparkplugDataType::kString, birth.send_time_ms)
      .set_string_value(birth.version);
  add_metric(payload, kDeviceCountMetric, SparkplugDataType::kInt64, birth.send_time_ms)
      .set_long_value(birth.device_count);
  return encoded(payload);
}

// Carries no seq: as a will it is stored by the broker before the session's numbering starts. The
// bdSeq has the same name and type as in the NBIRTH, so the two can be compared.
std::string build_node_death(std::uint8_t bd_seq, std::uint64_t send_time_ms) {
  Wire payload;
  payload.set_timestamp(send_time_ms);
  add_metric(payload, kBdSeqMetric, SparkplugDataType::kInt64, send_time_ms).set_long_value(bd_seq);
  return encoded(payload);
}

std::string build_device_count_data(std::uint32_t device_count, std::uint64_t send_time_ms,
                                    std::uint8_t seq) {
  Wire payload;
  payload.set_timestamp(send_time_ms);
  payload.set_seq(seq);
  add_metric(payload, kDeviceCountMetric, SparkplugDataType::kInt64, send_time_ms)
      .set_long_value(device_count);
  return encoded(payload);
}

std::string build_device_birth(const DeviceBirth& birth) {
  if (birth.metrics == nullptr) throw std::logic_error("a DBIRTH needs the device's metrics");
  Wire payload;
  payload.set_timestamp(birth.send_time_ms);
  payload.set_seq(birth.seq);
  for (const DeviceMetric& declared : *birth.metrics) {
    auto& metric = add_metric(payload, declared.name.c_str(), declared.type, birth.send_time_ms);
    if (declared.alias != 0) metric.set_alias(declared.alias);
    // A DBIRTH here only declares the metrics; their values follow in DDATA.
    metric.set_is_null(true);
    if (declared.label || declared.unit) {
      auto* properties = metric.mutable_properties();
      if (declared.label) add_string_property(*properties, kLabelProperty, *declared.label);
      if (declared.unit) add_string_property(*properties, kUnitProperty, *declared.unit);
    }
  }
  return encoded(payload);
}

std::string build_device_data(const DeviceData& data) {
  Wire payload;
  // The payload has the time of sending, each metric the time of the record: a row recorded at
  // 1000 and sent at 61000 keeps 1000 on its metrics.
  payload.set_timestamp(data.send_time_ms);
  payload.set_seq(data.seq);
  for (const MetricReading& reading : data.readings) {
    if (reading.metric == nullptr) throw std::logic_error("a DDATA reading needs its metric");
    if (reading.metric->type != SparkplugDataType::kFloat) {
      throw std::logic_error("DDATA readings are Float metrics; " + reading.metric->name +
                             " is not");
    }
    auto* metric = payload.add_metrics();
    // Either alias or name, never both. An alias means something to the host only through the
    // DBIRTH that paired it with the name.
    if (reading.metric->alias != 0) {
      metric->set_alias(reading.metric->alias);
    } else {
      metric->set_name(reading.metric->name);
    }
    metric->set_datatype(wire_number(SparkplugDataType::kFloat));
    metric->set_timestamp(data.record_time_ms);
    if (data.historical) metric->set_is_historical(true);
    if (reading.value) {
      metric->set_float_value(*reading.value);
    } else {
      // A missing reading goes out as an explicit null, so it can't be taken for a measured 0.
      metric->set_is_null(true);
    }
  }
  return encoded(payload);
}

// Needs no metrics, since the topic names the device.
std::string build_device_death(std::uint64_t send_time_ms, std::uint8_t seq) {
  Wire payload;
  payload.set_timestamp(send_time_ms);
  payload.set_seq(seq);
  return encoded(payload);
}

}  // namespace smd::sparkplug
