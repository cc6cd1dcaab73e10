#pragma once

#include <functional>
#include <vector>

namespace smd_runtime {

class HistoryWriter;
class MqttPublisher;
class MetricRegistry;
class ModbusLink;
struct PolledDevice;

// Adds to `registry` a collector that reads, at every scrape, what the bus
// threads already count: rounds by outcome and cause, timeouts, retries,
// round times, online state, link state and reopenings, history failures,
// the MQTT outbox and the broker connection.
// `polled` hands each scrape the devices and links polled at that moment
// (a reload changes them). Everything pointed to must outlive the scrapes
// (stop the metrics server before the buses go). `history` and `publisher`
// may be null.
using ScrapedDevices = std::function<void(const std::vector<const PolledDevice*>&,
                                          const std::vector<const ModbusLink*>&)>;
void collect_run_metrics(MetricRegistry& registry,
                         std::function<void(const ScrapedDevices&)> polled,
                         const HistoryWriter* history, const MqttPublisher* publisher);

}  // namespace smd_runtime
