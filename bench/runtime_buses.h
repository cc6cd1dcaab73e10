#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "poll/bus_loop.h"
#include "config/config.h"
#include "device/device_setup.h"
#include "output/line_sink.h"
#include "device/plugin_library.h"
#include "sim/qv520_simulator.h"

class SMDSPDevice;
namespace smd_runtime {
class HistoryWriter;
class MqttPublisher;
}  // namespace smd_runtime

namespace bench {

// Simulated buses polled through the host runtime the way `smd-host run`
// polls them: one QV520 simulator on its own pseudo-terminal per bus, with
// `devices_per_bus` devices on each line (all at the simulator's slave
// address), configured from a config file through the runtime's parser,
// created by the built plug-in, one bus thread each. Records go to
// /dev/null, no history is kept.
class RuntimeBuses {
 public:
  RuntimeBuses(int buses, int devices_per_bus);
  ~RuntimeBuses();
  RuntimeBuses(const RuntimeBuses&) = delete;
  RuntimeBuses& operator=(const RuntimeBuses&) = delete;

  // Polls every device `rounds` times back to back, all buses at once, and
  // returns the wall time from the start of the bus threads to the end of
  // the last. Devices' round statistics then hold this poll only.
  std::chrono::steady_clock::duration poll(std::uint64_t rounds);

  std::size_t device_count() const { return devices_.size(); }
  std::uint64_t completed_rounds() const;
  std::uint64_t failed_rounds() const;
  // Median over the devices of their round-time quantile q in the last poll.
  double round_quantile_ms(double q) const;
  // Records saved to `history` too (may be null), status lines upward to
  // `publisher` (may be null), as `smd-host run` attaches them.
  void attach(std::shared_ptr<smd_runtime::HistoryWriter> history,
              std::shared_ptr<smd_runtime::MqttPublisher> publisher);

  // The pseudo-terminal of bus `bus`'s simulator.
  std::string line(int bus) const { return simulators_.at(static_cast<std::size_t>(bus))->device_path(); }

  // Live heap the runtime took for its devices, from reading the config to
  // the last device being configured (the plug-in library excluded), per device.
  double setup_bytes_per_device() const { return setup_bytes_per_device_; }

 private:
  struct Device {
    smd_runtime::HostedDevice hosted;
    smd_runtime::PolledDevice polled;
    int bus = 0;
  };

  std::string folder_;
  std::vector<std::unique_ptr<smd_runtime::QV520Simulator>> simulators_;
  std::shared_ptr<smd_runtime::PluginLibrary> library_;
  smd_runtime::HostConfig config_;
  std::vector<Device> devices_;
  int buses_;
  std::shared_ptr<smd_runtime::LineSink> records_;
  double setup_bytes_per_device_ = 0;
};

// The register file the simulators answer with: the three values decode to
// 1500, 1500 and -1000, and one table register ramps so rounds differ.
smd_runtime::RegisterImage qv520_register_image();

}  // namespace bench
