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

  // Before polling: gives every device a status its controller keeps up to
  // date and fills its recent values from `history` (may be null), and
  // remembers the buses (whose links must outlive the listener) and the
  // outputs. `writer` and `publisher` may be null.
  void watch(AssembledHost& host, const HistoryStore* history, const HistoryWriter* writer,
             const MqttPublisher* publisher);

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
  const HistoryStore* history_ = nullptr;
  const HistoryWriter* writer_ = nullptr;
  const MqttPublisher* publisher_ = nullptr;
  const MqttConfig* mqtt_ = nullptr;
};

}  // namespace smd_runtime
