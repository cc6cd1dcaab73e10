#pragma once

#include <string>
#include <vector>

namespace smd_runtime {

class HistoryWriter;
class MqttPublisher;
class MetricRegistry;
class ModbusLink;
class RunStatus;
struct PolledDevice;

// Adds to `registry` a collector that reads, at every scrape, what the bus
// threads already count: rounds by outcome and cause, timeouts, retries,
// round times, online state, the time of the latest record, link state and
// reopenings, history failures, the MQTT outbox and the broker connection;
// and the process's own metrics (CPU, memory, descriptors, threads).
// Everything pointed to must outlive the scrapes (stop the metrics server
// before the buses go). `history`, `publisher` and `status` may be null.
void collect_run_metrics(MetricRegistry& registry, std::vector<const PolledDevice*> devices,
                         std::vector<const ModbusLink*> links, const HistoryWriter* history,
                         const MqttPublisher* publisher, const RunStatus* status = nullptr);

// A bus's metric label: its serial port or TCP endpoint alone
// ("/dev/ttyUSB0", "10.0.0.5:502"), without the words of messages.
std::string bus_label(const ModbusLink& link);

}  // namespace smd_runtime
