#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/status_source.h"
#include "status/device_status.h"

namespace smd_runtime {

class AssembledHost;
class HistoryStore;
class HistoryWriter;
class ModbusLink;
class MqttPublisher;
struct MqttConfig;
struct PolledDevice;

// What the status page and /api/v1/status show of a run: per bus, per
// device and for the outputs, read from the counters the bus threads keep
// and the devices' status snapshots. Built on the listener's thread; the
// buses only ever write their snapshot.
class RunStatus final : public StatusSource {
 public:
  explicit RunStatus(WindowOptions window = {});

  struct WatchedBus {
    const ModbusLink* link = nullptr;
    std::vector<PolledDevice*> devices;
  };
  struct Outputs {
    const HistoryStore* history = nullptr;
    const HistoryWriter* writer = nullptr;
    const MqttPublisher* publisher = nullptr;
    const MqttConfig* mqtt = nullptr;
  };

  // Before polling: gives every device a status its controller keeps up to
  // date and fills its recent values from the history (when there is one),
  // and remembers the buses (whose links must outlive the listener) and the
  // outputs (each may be null).
  void watch(std::vector<WatchedBus> buses, const Outputs& outputs);
  // The same for an assembled host's buses and devices.
  void watch(AssembledHost& host, const HistoryStore* history, const HistoryWriter* writer,
             const MqttPublisher* publisher);

  // A watched device's status; null for a data id not watched.
  std::shared_ptr<DeviceStatus> status_of(std::uint32_t data_id) const;

  std::string status_json() const override;
  std::string samples_json(const std::vector<std::uint32_t>& data_ids,
                           std::int64_t since_ms) const override;

 private:
  struct Bus {
    const ModbusLink* link = nullptr;
    std::vector<std::size_t> devices;  // into devices_
  };
  struct Device {
    const PolledDevice* polled = nullptr;
    std::shared_ptr<DeviceStatus> status;
    std::size_t bus = 0;
  };

  WindowOptions window_;
  mutable std::mutex mutex_;
  std::vector<Bus> buses_;
  std::vector<Device> devices_;
  std::map<std::uint32_t, std::size_t> by_id_;  // data id -> devices_
  Outputs outputs_;
};

}  // namespace smd_runtime
