#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/diagnostics.h"
#include "metrics/history_source.h"
#include "metrics/status_source.h"
#include "status/device_status_board.h"
#include "status/event_log.h"
#include "status_api/status_api_namespace.h"

namespace smd::device {
class RecordOutputs;
}  // namespace smd::device

namespace smd::store {
class HistoryStore;
class HistoryWriter;
}  // namespace smd::store

namespace smd::poll {
class ModbusLink;
struct PolledDevice;
}  // namespace smd::poll

namespace smd::publish {
class MqttPublisher;
}  // namespace smd::publish

namespace smd::sparkplug {
class EdgeNode;
}  // namespace smd::sparkplug

namespace smd::config {
struct SparkplugConfig;
struct HistoryConfig;
struct MqttConfig;
}  // namespace smd::config

namespace smd::status_api {

// What the status page and /api/v1/status show of a run: per bus, per
// device and for the outputs, read from the counters the bus threads keep
// and the devices' status snapshots, and the latest events (state changes,
// fault summaries, broker and history trouble) reported while it lives.
// Built on the listener's thread; the buses only ever write their snapshot.
// The chart and the download read the history file on a connection of their
// own (the listener's workers), never through the run's writer.
class RunStatus final : public StatusSource, public HistorySource {
 public:
  explicit RunStatus(WindowOptions window = {});

  struct WatchedBus {
    const ModbusLink* link = nullptr;
    std::vector<const PolledDevice*> devices;
  };
  struct Outputs {
    const HistoryStore* history = nullptr;
    const HistoryWriter* writer = nullptr;
    const MqttPublisher* publisher = nullptr;
    const MqttConfig* mqtt = nullptr;
    const HistoryConfig* history_bounds = nullptr;
    const EdgeNode* edge_node = nullptr;
    const SparkplugConfig* sparkplug = nullptr;
  };

  // The outputs shown (each may be null); before adopt().
  void set_outputs(const Outputs& outputs);
  // Before a device's first round (at start, and for each one a reload
  // adds): the outputs to give its controller, `outputs` with the device's
  // status board in front, so that every record, status and alarm updates
  // it on the way. Its recent values are filled from the history when there
  // is one.
  std::shared_ptr<RecordOutputs> adopt(const PolledDevice& device,
                                       std::shared_ptr<RecordOutputs> outputs);
  // The buses and devices polled now, each device adopted; at start and
  // after every reload, before the devices it removed are released. Links
  // and devices must stay until the next follow() or the listener's end.
  void follow(std::vector<WatchedBus> buses);
  // All three at once, for a fixed set: each device's controller gets
  // `next` (may be null) behind its board.
  void watch(std::vector<WatchedBus> buses, const Outputs& outputs,
             std::shared_ptr<RecordOutputs> next);

  // A watched device's status; null for a data id not watched.
  std::shared_ptr<DeviceStatusBoard> status_of(std::uint32_t data_id) const;

  std::string status_json() const override;
  std::string samples_json(const std::vector<std::uint32_t>& data_ids,
                           std::int64_t since_ms) const override;

  Found chart_json(std::uint32_t data_id, std::chrono::milliseconds span,
                   const std::function<bool()>& wanted, std::string& json) const override;
  Found csv_lines(std::uint32_t data_id, std::chrono::milliseconds span,
                  const std::function<bool(const std::string&)>& line) const override;

 private:
  // What a history read needs of a device, copied under the lock: a reload
  // may replace the device while the read goes on.
  struct HistoryTarget {
    std::string path;
    std::string name;
    std::map<std::string, SignalConfig> signals;
  };
  Found find_history_target(std::uint32_t data_id, HistoryTarget& target) const;

  struct Bus {
    const ModbusLink* link = nullptr;
    std::vector<std::size_t> devices;  // into devices_
  };
  struct Device {
    const PolledDevice* polled = nullptr;
    std::shared_ptr<DeviceStatusBoard> status;
    std::size_t bus = 0;
  };
  std::shared_ptr<DeviceStatusBoard> make_status(const PolledDevice& device) const REQUIRES(mutex_);

  WindowOptions window_;
  mutable Mutex mutex_;
  std::vector<Bus> buses_ GUARDED_BY(mutex_);
  std::vector<Device> devices_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, std::size_t> by_id_ GUARDED_BY(mutex_);  // data id -> devices_
  // Adopted and not yet followed, or followed: by device.
  std::map<const PolledDevice*, std::shared_ptr<DeviceStatusBoard>> adopted_ GUARDED_BY(mutex_);
  Outputs outputs_ GUARDED_BY(mutex_);
  // follow() ran: the devices and outputs are set up, the history asked of
  // them can be told apart from one that is not there.
  bool following_ GUARDED_BY(mutex_) = false;
  EventLog events_;
  // Declared after what it fills: it stops listening before events_ goes.
  DiagnosticSubscription listening_;
};

}  // namespace smd::status_api
