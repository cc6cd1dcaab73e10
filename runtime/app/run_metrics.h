#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app_namespace.h"

namespace smd::store {
class HistoryWriter;
}  // namespace smd::store

namespace smd::publish {
class MqttPublisher;
}  // namespace smd::publish

namespace smd::base {
class MetricRegistry;
}  // namespace smd::base

namespace smd::poll {
class ModbusLink;
struct PolledDevice;
}  // namespace smd::poll

namespace smd::status_api {
class RunStatus;
}  // namespace smd::status_api

namespace smd::app {

// Adds to `registry` a collector that reads, at every scrape, what the bus
// threads already count: rounds by outcome and cause, timeouts, retries,
// round times, online state, the time of the latest record, link state and
// reopenings, history failures, the MQTT outbox and the broker connection;
// and the process's own metrics (CPU, memory, descriptors, threads).
// `polled` hands each scrape the devices and links polled at that moment
// (a reload changes them). Everything pointed to must outlive the scrapes
// (stop the metrics server before the buses go). `history`, `publisher`
// and `status` may be null.
using ScrapedDevices = std::function<void(const std::vector<const PolledDevice*>&,
                                          const std::vector<const ModbusLink*>&)>;
void collect_run_metrics(MetricRegistry& registry,
                         std::function<void(const ScrapedDevices&)> polled,
                         const HistoryWriter* history, const MqttPublisher* publisher,
                         const status_api::RunStatus* status = nullptr);

// A bus's metric label: its serial port or TCP endpoint alone
// ("/dev/ttyUSB0", "10.0.0.5:502"), without the words of messages.
std::string bus_label(const ModbusLink& link);

}  // namespace smd::app
