#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "config/config.h"
#include "device/device_setup.h"
#include "device/plugin_library.h"
#include "output/console_capture.h"
#include "output/line_sink.h"
#include "output/line_writer.h"
#include "poll/bus_loop.h"
#include "sim/qv520_simulator.h"

class SMDSPDevice;
namespace smd::store {
class HistoryWriter;
}  // namespace smd::store

namespace smd::publish {
class MqttPublisher;
}  // namespace smd::publish

namespace bench {

// Where a runtime's two text outputs go: the record lines and the devices'
// console text (which `run` sends to standard error).
enum class RuntimeOutputs {
  null_device,          // both to /dev/null: what writing costs, with no reader
  pipes,                // each to a pipe that a thread of its own drains, as
                        // `smd-host run ... | jq` with standard error to a pipe
  pipe_and_device_log,  // records to a drained pipe, console text to a
                        // device log file, as `run --device-log FILE | jq`
};

// The read end of a pipe, emptied by a thread of its own until the writer
// closes its end: a reader that keeps up, as jq or a log collector does.
class PipeDrain {
 public:
  // The write end is handed out once, to the writer being measured.
  PipeDrain();
  ~PipeDrain();
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  smd::base::UniqueFd take_write_end() { return std::move(write_end_); }

 private:
  smd::base::UniqueFd read_end_;
  smd::base::UniqueFd write_end_;
  std::thread reader_;
};

// Simulated buses polled through the host runtime the way `smd-host run`
// polls them: one QV520 simulator on its own pseudo-terminal per bus, with
// `devices_per_bus` devices on each line (each at a slave address of its
// own, 1, 2, ...), configured from a config file through the runtime's parser,
// created by the built plug-in, one bus thread each. The devices' console
// text is captured from std::cout and handed to a line writer, the records
// to a line sink, as in `run`; both go where `outputs` says. No history is
// kept unless attached.
class RuntimeBuses {
 public:
  RuntimeBuses(int buses, int devices_per_bus,
               RuntimeOutputs outputs = RuntimeOutputs::null_device);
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
  void attach(std::shared_ptr<smd::store::HistoryWriter> history,
              std::shared_ptr<smd::publish::MqttPublisher> publisher);

  // The pseudo-terminal of bus `bus`'s simulator.
  std::string line(int bus) const {
    return simulators_.at(static_cast<std::size_t>(bus))->device_path();
  }

  // Live heap the runtime took for its devices, from reading the config to
  // the last device being configured (the plug-in library excluded), per device.
  double setup_bytes_per_device() const { return setup_bytes_per_device_; }

 private:
  struct Device {
    smd::device::HostedDevice hosted;
    smd::poll::PolledDevice polled;
    int bus = 0;
  };

  std::string folder_;
  // Declared first, so they are torn down last: the drains after the
  // writers that close their pipes, the capture after the devices that
  // print to it.
  std::unique_ptr<PipeDrain> records_drain_;
  std::unique_ptr<PipeDrain> console_drain_;
  smd::output::ConsoleCapture console_;
  std::vector<std::unique_ptr<smd::sim::QV520Simulator>> simulators_;
  std::shared_ptr<smd::device::PluginLibrary> library_;
  smd::config::HostConfig config_;
  std::vector<Device> devices_;
  int buses_;
  std::shared_ptr<smd::output::LineSink> records_;
  double setup_bytes_per_device_ = 0;
};

// The register file the simulators answer with: the three values decode to
// 1500, 1500 and -1000, and one table register ramps so rounds differ.
smd::sim::RegisterImage qv520_register_image();

}  // namespace bench
