/*
 * Builds a complete polling set-up for benchmarks and times it: simulated slaves on
 * pseudo-terminals, a generated config file, devices from the plug-in, and outputs for their text.
 * The constructor works in dependency order, because the config needs the simulators' terminal
 * paths and the devices need the config, the library and the outputs. Each poll resets the
 * per-device state, runs one loop per bus and leaves its statistics in devices_, where the
 * counting and quantile methods read them. Teardown depends on order too, since a pipe's reader
 * thread ends only once the pipe's writer is gone.
 */
#include "bench/runtime_buses.h"

#include <fcntl.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "app/run_outputs.h"
#include "bench/allocation_counter.h"
#include "device/device_controller.h"
#include "device/device_setup.h"
#include "host/SMDSPDevice.h"
#include "host/SMDSPDeviceProvider.h"
#include "host/SPModbus.h"
#include "output/device_log.h"
#include "output/output_file.h"
#include "poll/modbus_link.h"
#include "sim/register_image.h"

namespace bench {

namespace {

using smd::config::DeviceConfig;

Json::Value device_entry(std::uint32_t data_id, const std::string& port, int slave) {
  Json::Value device;
  device["dataId"] = data_id;
  device["transport"]["kind"] = "rtu";
  device["transport"]["port"] = port;
  device["transport"]["slave"] = slave;
  device["transport"]["timeoutMs"] = 500;
  device["setting"]["appSetting"]["b_mode"] = "3";
  // Assigned explicitly so that the key is written as an empty object; without the line it would
  // be missing from the config.
  device["setting"]["thresholdSetting"] = Json::Value(Json::objectValue);
  device["signals"]["val_0500"]["deadband"] = 1.0;
  device["signals"]["val_0500"]["high"] = 2000.0;
  device["signals"]["val_0500"]["low"] = 0.0;
  return device;
}

// An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so after
// success the pattern itself is the name of the new folder.
std::string make_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/smd-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a benchmark folder under " + pattern);
  }
  return pattern;
}

}  // namespace

PipeDrain::PipeDrain() {
  int ends[2];
  // Close-on-exec keeps the write end out of any program the process executes; a copy held there
  // would keep the pipe open and the reader would never see its end.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "benchmark output pipe");
  }
  read_end_.reset(ends[0]);
  write_end_.reset(ends[1]);
  // The thread gets the descriptor by value, so read_end_ has to stay open until the thread is
  // joined.
  reader_ = std::thread([fd = read_end_.get()] {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read of 0 means every write end is closed. An interrupted read is retried, and any other
      // error ends the thread.
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  });
}

PipeDrain::~PipeDrain() {
  // The reader ends when the last write end is closed; one never handed
  // out is closed here.
  write_end_.reset();
  // Blocks until whoever took the write end has closed it, so the drain must be destroyed after
  // that writer.
  reader_.join();
}

smd::sim::RegisterImage qv520_register_image() {
  Json::Value registers;
  registers["0x0101"] = 0x1234;
  registers["0x0102"] = 0xABCD;
  // These keys are decimal text, 0x0300 becoming "768", while the literal keys above are
  // hexadecimal; the image is given both forms.
  for (int i = 0; i < 32; ++i) registers[std::to_string(0x0300 + i)] = i * 3;
  const int integer_parts[6] = {0x0000, 0x0001, 0x0000, 0x0002, 0xFFFF, 0xFFFF};
  const int fraction_parts[6] = {0x02FA, 0xF080, 0xFD05, 0x0F80, 0x0000, 0x0000};
  // Each value takes two adjacent registers in both blocks, high word first. As signed 32-bit
  // numbers the integer pairs are 1, 2 and -1, and the fraction pairs 50000000 (0x02FAF080),
  // -50000000 (0xFD050F80) and 0.
  for (int i = 0; i < 6; ++i) {
    registers[std::to_string(0x0500 + i)] = integer_parts[i];
    registers[std::to_string(0x050C + i)] = fraction_parts[i];
  }
  registers["ramp"]["0x0300"] = 1;
  return smd::sim::RegisterImage::from_json(registers, "benchmark register image");
}

RuntimeBuses::RuntimeBuses(int buses, int devices_per_bus, RuntimeOutputs outputs)
    : folder_(make_folder()), buses_(buses) {
  for (int bus = 0; bus < buses; ++bus) {
    // Each device on a line answers at an address of its own.
    std::vector<smd::sim::SimulatedSlave> slaves;
    // The addresses 1, 2, ... must match the slave numbers written to the config below.
    for (int i = 0; i < devices_per_bus; ++i) slaves.push_back({1 + i, qv520_register_image()});
    simulators_.push_back(smd::sim::QV520Simulator::serve_pty(std::move(slaves)));
  }
  library_ = smd::device::PluginLibrary::open(SMD_PLUGIN_PATH);
  std::shared_ptr<SMDSPDeviceProvider> provider = library_->device_provider();
  std::shared_ptr<smd::output::LineWriter> console_writer;
  std::shared_ptr<smd::output::DeviceLog> device_log;
  // Every branch sets records_ and exactly one of console_writer and device_log; the attach step
  // below relies on that.
  if (outputs == RuntimeOutputs::pipes) {
    records_drain_ = std::make_unique<PipeDrain>();
    console_drain_ = std::make_unique<PipeDrain>();
    records_ =
        std::make_shared<smd::output::LineSink>("records pipe", records_drain_->take_write_end(),
                                                smd::output::LineWriter::Options(), nullptr);
    console_writer =
        std::make_shared<smd::output::LineWriter>("console pipe", console_drain_->take_write_end());
  } else if (outputs == RuntimeOutputs::pipe_and_device_log) {
    records_drain_ = std::make_unique<PipeDrain>();
    records_ =
        std::make_shared<smd::output::LineSink>("records pipe", records_drain_->take_write_end(),
                                                smd::output::LineWriter::Options(), nullptr);
    device_log = smd::output::DeviceLog::open(folder_ + "/device.log");
  } else {
    records_ = smd::output::LineSink::open("/dev/null");
    console_writer = std::make_shared<smd::output::LineWriter>(
        "console /dev/null", smd::output::open_output_file("/dev/null", "console"));
  }
  // The capture was taken before any device printed, as in `run`, which
  // attaches its writer once the outputs exist.
  if (device_log) {
    console_.attach(device_log);
  } else {
    console_.attach(console_writer);
  }

  Json::Value config;
  config["plugin"] = SMD_PLUGIN_PATH;
  config["devices"] = Json::Value(Json::arrayValue);
  for (int bus = 0; bus < buses; ++bus) {
    for (int i = 0; i < devices_per_bus; ++i) {
      // Ids run on across buses: with 3 devices per bus, the last device of bus 1 gets 1 + 1 * 3 +
      // 2 = 6.
      const auto data_id = static_cast<std::uint32_t>(1 + bus * devices_per_bus + i);
      config["devices"].append(device_entry(data_id, line(bus), 1 + i));
    }
  }
  const std::string config_path = folder_ + "/bench.json";
  {
    // The enclosing block closes the stream, and so flushes it, before load_config reads the file.
    std::ofstream out(config_path);
    out << Json::StyledWriter().write(config);
    if (!out) throw std::runtime_error("cannot write " + config_path);
  }

  // What `smd-host run` does for each device, from its config to its bus.
  const HeapCount before = heap_count();
  config_ = smd::config::load_config(config_path);
  // The config's 1 ms floor would pace the buses; benchmarks poll back to back.
  for (DeviceConfig& device_config : config_.devices) device_config.poll_interval_ms = 0;
  // Sized once, up front: poll() hands out pointers to these elements, and each one points into
  // config_.devices, so neither vector may be resized afterwards.
  devices_.resize(config_.devices.size());
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    Device& d = devices_[i];
    const DeviceConfig& device_config = config_.devices[i];
    // Recovers the bus from the position in the config: with 3 devices per bus, index 5 gives bus
    // 1. This needs the devices in the order they were written.
    d.bus = static_cast<int>(i) / devices_per_bus;
    d.hosted = smd::device::set_up_device(*library_, provider, device_config, config_path);
    d.polled.config = &device_config;
    d.polled.device = d.hosted.modbus;
    d.polled.controller = d.hosted.controller;
    d.polled.controller->attach_outputs(
        std::make_shared<smd::app::RunOutputs>(records_, nullptr, nullptr));
  }
  const HeapCount spent = heap_count() - before;
  setup_bytes_per_device_ =
      static_cast<double>(spent.live_bytes + spent.live_blocks * kBlockOverheadBytes) /
      static_cast<double>(devices_.size());
}

RuntimeBuses::~RuntimeBuses() {
  // Devices go while their simulators are still running. The files must go before rmdir, which
  // removes only an empty folder; device.log exists in one output mode only, and a failed remove
  // is ignored.
  devices_.clear();
  for (auto& simulator : simulators_) simulator->stop();
  std::remove((folder_ + "/bench.json").c_str());
  std::remove((folder_ + "/device.log").c_str());
  rmdir(folder_.c_str());
}

void RuntimeBuses::attach(std::shared_ptr<smd::store::HistoryWriter> history,
                          std::shared_ptr<smd::publish::MqttPublisher> publisher) {
  // All devices share this one object, and records_ is passed again so that record lines stay
  // among the outputs.
  const auto outputs = std::make_shared<smd::app::RunOutputs>(records_, history, publisher);
  for (Device& d : devices_) d.polled.controller->attach_outputs(outputs);
}

std::chrono::steady_clock::duration RuntimeBuses::poll(std::uint64_t rounds) {
  const smd::base::StopSource never_stop;
  std::vector<std::unique_ptr<smd::poll::BusLoop>> loops;
  for (int bus = 0; bus < buses_; ++bus) {
    std::vector<smd::poll::PolledDevice*> polled;
    const Device* first = nullptr;
    for (Device& d : devices_) {
      if (d.bus != bus) continue;
      // Cleared for every poll, so that neither figures nor polling state carry over from an
      // earlier one.
      d.polled.stats = smd::poll::RoundStats();
      d.polled.elapsed = {};
      d.polled.poll = smd::poll::PollState();
      polled.push_back(&d.polled);
      if (first == nullptr) first = &d;
    }
    // Each bus opens its own simulator's line.
    const smd::config::TransportConfig& t = first->polled.config->transport;
    // The first device's line settings serve the whole bus, as its devices share one port. Every
    // bus therefore needs at least one device.
    loops.push_back(std::make_unique<smd::poll::BusLoop>(
        smd::poll::ModbusLink::rtu(first->hosted.line, t.pause_after_connect_ms), std::move(polled),
        rounds, never_stop));
  }
  // The clock starts after all loops are built, which keeps their construction out of the result.
  // All are started before the first join, so the buses overlap.
  const auto started = std::chrono::steady_clock::now();
  for (auto& loop : loops) loop->start();
  for (auto& loop : loops) loop->join();
  return std::chrono::steady_clock::now() - started;
}

// Read this between polls: poll() joins its threads before returning, so no loop is then updating
// the statistics.
std::uint64_t RuntimeBuses::completed_rounds() const {
  std::uint64_t total = 0;
  for (const Device& d : devices_) total += d.polled.stats.completed();
  return total;
}

std::uint64_t RuntimeBuses::failed_rounds() const {
  std::uint64_t total = 0;
  for (const Device& d : devices_) total += d.polled.stats.failed();
  return total;
}

double RuntimeBuses::round_quantile_ms(double q) const {
  std::vector<double> medians;
  for (const Device& d : devices_) medians.push_back(d.polled.stats.quantile_ms(q));
  std::sort(medians.begin(), medians.end());
  // Takes the upper middle for an even count: 2, 3, 5 and 9 give index 2, which is 5. Without
  // devices the result is 0.
  return medians.empty() ? 0.0 : medians[medians.size() / 2];
}

}  // namespace bench
