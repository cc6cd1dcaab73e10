#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "publish/publish_namespace.h"
#include "store/outbox.h"

// The topics and payloads the publisher sends.
//
// Topics: <prefix>/<dataId>/record, <prefix>/<dataId>/status (retained),
// <prefix>/<dataId>/alarm, <prefix>/host/<clientId>/status (retained, with
// a last will saying "offline").
namespace smd::publish {

std::string mqtt_device_topic(const std::string& prefix, std::uint32_t data_id, const char* kind);
std::string mqtt_host_status_topic(const std::string& prefix, const std::string& client_id);

// The record's JSON line, as the records output and the history command
// write it, with its place in the device's stream in front:
// {"seq":12,"type":"record","dataId":7,"recordType":5050,...,"record":"<hex>"}.
std::string mqtt_record_payload(std::uint32_t data_id, std::int64_t seq, const OutboxRow& row);

// The host's retained status: "online" at `time`, or "offline" with a cause
// and `time`; the last will has no time (it is fixed at CONNECT), the one
// case left without it.
std::string mqtt_host_status(const std::string& status, const std::string& client_id,
                             const std::string& cause,
                             std::optional<std::chrono::system_clock::time_point> time);
// A device's retained status once smd-host has stopped in order.
std::string mqtt_stopped_device_status(std::uint32_t data_id);
// A device's retained status once a reload removed it and its rows were sent.
std::string mqtt_removed_device_status(std::uint32_t data_id,
                                       std::chrono::system_clock::time_point removed_at);

}  // namespace smd::publish
