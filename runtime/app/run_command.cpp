// `smd-host run`: loads the plug-in, creates and configures one device per
// configured device and polls them until the rounds are done or a stop
// signal arrives. Everything that can be refused is checked before any
// output file or database is created.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/SMDSPDevice.h"
#include "host/SMDSPDeviceProvider.h"
#include "host/SPModbus.h"
#include "poll/bus_loop.h"
#include "app/cli_checks.h"
#include "app/commands.h"
#include "config/config.h"
#include "device/device_controller.h"
#include "device/device_setup.h"
#include "base/errors.h"
#include "store/history_store.h"
#include "output/line_atomic_stdout.h"
#include "output/line_sink.h"
#include "poll/link_descriptors.h"
#include "poll/modbus_link.h"
#include "device/plugin_library.h"
#include "sim/qv520_simulator.h"
#include "records/record_codec.h"
#include "sim/register_image.h"
#include "poll/stop_signal.h"

namespace smd_runtime {

namespace {

struct RunOptions {
  std::string config;
  std::uint64_t rounds = 0;  // 0: until stopped
  std::string records;
  std::string history;
  bool restore = false;
};

// A private folder for the links to in-process simulators' lines.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/smd-host-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw TransportError("cannot create a folder for the simulator lines under " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() { rmdir(path_.c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A configured device with what the run holds for it.
struct RunDevice {
  HostedDevice hosted;
  PolledDevice polled;
  std::optional<RegisterImage> image;  // simulator transport
};

std::string canonical_port(const std::string& port) {
  char resolved[PATH_MAX];
  return realpath(port.c_str(), resolved) != nullptr ? std::string(resolved) : port;
}

std::string bus_key(const DeviceConfig& config) {
  const TransportConfig& t = config.transport;
  switch (t.kind) {
    case TransportKind::rtu:
      return "rtu " + canonical_port(t.serial.port);
    case TransportKind::tcp:
      return "tcp " + t.host + ":" + std::to_string(t.tcp_port);
    case TransportKind::simulator:
      break;
  }
  return "simulator " + std::to_string(config.data_id);
}

// Devices that share a serial line share its settings too.
void check_shared_line(const RunDevice& first, const RunDevice& other) {
  const TransportConfig& a = first.polled.config->transport;
  const TransportConfig& b = other.polled.config->transport;
  if (a.kind != TransportKind::rtu) return;
  SerialLine theirs = other.hosted.line;
  theirs.port = first.hosted.line.port;  // the same port, maybe by another name
  if (theirs != first.hosted.line || a.pause_after_connect_ms != b.pause_after_connect_ms) {
    throw ConfigError(other.polled.config->where + ".transport shares " + a.serial.port +
                      " with " + first.polled.config->where +
                      " but not its line settings (baud, parity, dataBits, stopBits, rs485, rts, "
                      "pauseAfterConnectMs must match)");
  }
}

// What one host can hold. Every bus has a thread of its own; every serial
// line (the built-in simulators' included) keeps a descriptor below 1024 for
// the whole run, and each simulator takes more of them for its own side.
constexpr std::size_t kMaxBuses = 10000;
constexpr std::size_t kMaxSimulatorDevices = 100;
// Descriptor numbers kept for the links; the rest of the low range is left
// to what the process opened before (the simulators, the plug-in, stdio).
constexpr std::size_t kMaxLinkSlots = 900;

struct BusCounts {
  std::size_t serial = 0;
  std::size_t tcp = 0;
  std::size_t simulators = 0;
};

BusCounts count_buses(const HostConfig& config) {
  std::map<std::string, TransportKind> buses;
  BusCounts counts;
  for (const DeviceConfig& device : config.devices) {
    buses.emplace(bus_key(device), device.transport.kind);
    if (device.transport.kind == TransportKind::simulator) ++counts.simulators;
  }
  for (const auto& [key, kind] : buses) (kind == TransportKind::tcp ? counts.tcp : counts.serial) += 1;
  return counts;
}

void refuse_beyond_limits(const BusCounts& counts, const std::string& config_path) {
  const std::size_t buses = counts.serial + counts.tcp;
  if (buses > kMaxBuses) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(buses) +
                      " buses (serial lines and TCP endpoints); one host polls at most " +
                      std::to_string(kMaxBuses) + ": split the devices over more hosts");
  }
  if (counts.serial > kMaxLinkSlots) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(counts.serial) +
                      " serial lines; one host opens at most " + std::to_string(kMaxLinkSlots) +
                      " (each holds a descriptor below 1024, as libmodbus waits with select())");
  }
  if (counts.simulators > kMaxSimulatorDevices) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(counts.simulators) +
                      " devices on the built-in simulator; one host runs at most " +
                      std::to_string(kMaxSimulatorDevices) + " of them");
  }
}

LinePolicy reserve_link_descriptors(const BusCounts& counts, const std::string& config_path) {
  const std::size_t wanted = std::min(counts.serial + counts.tcp, kMaxLinkSlots);
  const std::size_t held = LinkDescriptors::reserve(wanted);
  if (counts.serial > held || (counts.tcp > 0 && counts.serial >= held)) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(counts.serial) +
                      " serial lines and " + std::to_string(counts.tcp) +
                      " TCP endpoints, but only " + std::to_string(held) +
                      " descriptors below 1024 are free for them (libmodbus waits with "
                      "select()); each serial line holds one for the whole run");
  }
  return counts.serial + counts.tcp <= held ? LinePolicy::keep_open
                                            : LinePolicy::close_between_rounds;
}

std::unique_ptr<ModbusLink> make_link(const RunDevice& d) {
  const TransportConfig& t = d.polled.config->transport;
  if (t.kind == TransportKind::tcp) {
    return ModbusLink::tcp(t.host, t.tcp_port, t.pause_after_connect_ms);
  }
  return ModbusLink::rtu(d.hosted.line, t.pause_after_connect_ms);
}

// Where a run is: whatever fails before polling starts is refused input.
enum class Phase { preparing, polling };

int run_host(const RunOptions& options, Phase& phase) {
  LinkDescriptors::raise_open_file_limit();
  if (options.restore && options.history.empty()) {
    throw ConfigError(
        "--restore needs --history: the saved records come from the history database");
  }
  const HostConfig config = load_config(options.config);
  const BusCounts counts = count_buses(config);
  refuse_beyond_limits(counts, config.path);
  const LineAtomicStdout whole_console_lines;
  std::vector<RunDevice> devices(config.devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i].polled.config = &config.devices[i];
    if (config.devices[i].transport.kind == TransportKind::simulator) {
      devices[i].image = RegisterImage::load(config.devices[i].transport.registers);
    }
  }

  const std::shared_ptr<PluginLibrary> library = PluginLibrary::open(config.plugin);
  std::shared_ptr<SMDSPDeviceProvider> provider = library->device_provider();
  for (RunDevice& d : devices) {
    d.hosted = set_up_device(*library, provider, *d.polled.config, config.path);
    d.polled.device = d.hosted.modbus;
    d.polled.controller = d.hosted.controller;
  }
  provider.reset();  // the devices keep their share

  std::map<std::string, std::vector<RunDevice*>> buses;
  for (RunDevice& d : devices) {
    std::vector<RunDevice*>& bus = buses[bus_key(*d.polled.config)];
    if (!bus.empty()) check_shared_line(*bus.front(), d);
    bus.push_back(&d);
  }

  // The simulators' threads inherit the blocked stop signals.
  StopSignal::install_and_block();
  std::optional<TempDir> sim_dir;
  std::vector<std::unique_ptr<QV520Simulator>> simulators;
  for (RunDevice& d : devices) {
    if (!d.image) continue;
    if (!sim_dir) sim_dir.emplace();
    const DeviceConfig& c = *d.polled.config;
    simulators.push_back(QV520Simulator::serve_pty(
        *d.image, c.transport.slave, sim_dir->path() + "/qv520-" + std::to_string(c.data_id)));
    d.hosted.line.port = simulators.back()->device_path();
  }
  std::vector<std::unique_ptr<ModbusLink>> links;
  for (auto& [key, members] : buses) links.push_back(make_link(*members.front()));
  const LinePolicy tcp_line = reserve_link_descriptors(counts, config.path);

  // Nothing was refused: outputs may be created now.
  const std::shared_ptr<LineSink> records = LineSink::open(options.records);
  std::shared_ptr<HistoryStore> history;
  if (!options.history.empty()) history = HistoryStore::open(options.history);
  for (RunDevice& d : devices) d.polled.controller->attach_outputs(records, history);

  if (options.restore) {
    for (RunDevice& d : devices) {
      const std::uint32_t id = d.polled.config->data_id;
      if (std::optional<StoredRecord> saved = history->newest(id, kQV520RecordTypeId)) {
        d.polled.restore = saved->record;
      } else {
        std::cerr << "device " << id << ": no saved record in " << options.history << " to restore"
                  << std::endl;
      }
    }
  }

  std::optional<std::uint64_t> rounds;
  if (options.rounds > 0) rounds = options.rounds;
  std::vector<std::unique_ptr<BusLoop>> loops;
  std::size_t bus = 0;
  for (auto& [key, members] : buses) {
    std::vector<PolledDevice*> polled;
    for (RunDevice* d : members) polled.push_back(&d->polled);
    std::unique_ptr<ModbusLink>& link = links[bus++];
    const LinePolicy line = link->serial() ? LinePolicy::keep_open : tcp_line;
    loops.push_back(std::make_unique<BusLoop>(std::move(link), std::move(polled), rounds,
                                              StopSignal::flag(), line));
  }
  phase = Phase::polling;
  for (auto& loop : loops) loop->start();
  StopSignal::accept_in_this_thread();
  for (auto& loop : loops) loop->join();
  loops.clear();

  for (const RunDevice& d : devices) {
    std::cerr << d.polled.stats.summary(d.polled.config->data_id, d.polled.elapsed) << std::endl;
  }
  if (history && history->failed() > 0) {
    std::cerr << "history " << history->path() << ": " << history->failed()
              << " records not saved; last error: " << history->last_error() << std::endl;
  }
  for (auto& simulator : simulators) simulator->stop();
  // Asked for N rounds, a device that completed none is a failed run; a
  // stop request ends a run as asked, whatever it got done.
  int status = 0;
  if (rounds && !StopSignal::flag().load()) {
    for (const RunDevice& d : devices) {
      if (d.polled.stats.completed() > 0) continue;
      const DeviceConfig& c = *d.polled.config;
      std::cerr << "device " << c.where << " (dataId " << c.data_id
                << "): no round completed; last cause: "
                << (d.polled.last_error.empty() ? "unknown" : d.polled.last_error) << std::endl;
      status = 1;
    }
  }
  return status;
}

}  // namespace

void add_run_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand(
      "run",
      "Load the plug-in named in the config and poll its devices, printing records as JSON lines");
  run->footer(kExitStatusHelp);
  run->add_option("--config", options->config, "JSON config: plug-in, devices, transports")
      ->required();
  run->add_option(
         "--rounds", options->rounds,
         "Stop each device after N completed or failed rounds (default: until SIGINT/SIGTERM)")
      ->check(positive_count());
  run->add_option("--records", options->records,
                  "File the records are appended to as JSON lines (default: standard output)");
  run->add_option("--history", options->history, "SQLite database the records are saved to");
  run->add_flag("--restore", options->restore,
                "Before polling, hand each device its newest saved record (needs --history)");
  run->callback([options, &exit_status] {
    Phase phase = Phase::preparing;
    try {
      exit_status = run_host(*options, phase);
    } catch (const std::exception& e) {
      std::cerr << "smd-host run: " << e.what() << std::endl;
      exit_status = phase == Phase::preparing ? kExitRefused : kExitFailed;
    }
  });
}

}  // namespace smd_runtime
