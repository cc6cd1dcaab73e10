// `smd-host run`: loads the plug-in, creates and configures one device per
// configured device and polls them until the rounds are done or a stop
// signal arrives. Everything that can be refused is checked before any
// output file or database is created.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "app/commands.h"
#include "config/config.h"
#include "device/device_controller.h"
#include "base/errors.h"
#include "store/history_store.h"
#include "output/line_atomic_stdout.h"
#include "output/line_sink.h"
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
  std::shared_ptr<SMDSPDevice> device;
  SPModbus* modbus = nullptr;
  PolledDevice polled;
  std::optional<RegisterImage> image;  // simulator transport
  std::string line;                    // serial port actually opened (rtu, simulator)
  int baud = 0;
};

std::string device_name(const DeviceConfig& config) {
  return config.where + " (dataId " + std::to_string(config.data_id) + ")";
}

std::string canonical_port(const std::string& port) {
  char resolved[PATH_MAX];
  return realpath(port.c_str(), resolved) != nullptr ? std::string(resolved) : port;
}

std::string bus_key(const DeviceConfig& config) {
  const TransportConfig& t = config.transport;
  switch (t.kind) {
    case TransportKind::rtu:
      return "rtu " + canonical_port(t.port);
    case TransportKind::tcp:
      return "tcp " + t.host + ":" + std::to_string(t.tcp_port);
    case TransportKind::simulator:
      if (!t.line.empty()) return "simulator line " + t.line;
      break;
  }
  return "simulator " + std::to_string(config.data_id);
}

// Devices that share a serial line share its settings too.
void check_shared_line(const RunDevice& first, const RunDevice& other) {
  const TransportConfig& a = first.polled.config->transport;
  const TransportConfig& b = other.polled.config->transport;
  if (a.kind == TransportKind::tcp) return;
  const bool same = first.baud == other.baud && a.parity == b.parity &&
                    a.data_bits == b.data_bits && a.stop_bits == b.stop_bits &&
                    a.rs485 == b.rs485 && a.rts == b.rts &&
                    a.pause_after_connect_ms == b.pause_after_connect_ms;
  if (!same) {
    const std::string line =
        a.kind == TransportKind::rtu ? a.port : "simulator line \"" + a.line + "\"";
    throw ConfigError(other.polled.config->where + ".transport shares " + line + " with " +
                      first.polled.config->where +
                      " but not its line settings (baud, parity, dataBits, stopBits, rs485, rts, "
                      "pauseAfterConnectMs must match)");
  }
}

std::unique_ptr<ModbusLink> make_link(const RunDevice& d) {
  const TransportConfig& t = d.polled.config->transport;
  if (t.kind == TransportKind::tcp) {
    return ModbusLink::tcp(t.host, t.tcp_port, t.pause_after_connect_ms);
  }
  return ModbusLink::rtu(d.line, d.baud, t.parity, t.data_bits, t.stop_bits, t.rs485, t.rts,
                         t.pause_after_connect_ms);
}

void configure_device(RunDevice& d, const std::string& config_path,
                      const std::shared_ptr<PluginLibrary>& library,
                      const std::shared_ptr<SMDSPDeviceProvider>& provider) {
  const DeviceConfig& config = *d.polled.config;
  d.device = library->create_device(provider);
  d.modbus = dynamic_cast<SPModbus*>(d.device.get());
  if (d.modbus == nullptr) {
    throw PluginLoadError("plug-in " + library->path() + ": the device for " + device_name(config) +
                          " is not a Modbus device");
  }
  d.polled.device = d.modbus;
  d.polled.controller = std::make_shared<DeviceController>(config);
  try {
    d.device->Init(d.polled.controller, config.data_id, config.setting);
    if (d.device->InitSetting(config.setting) == 0) {
      throw ConfigError("the device refused it");
    }
  } catch (const std::exception& e) {
    throw ConfigError("config file " + config_path + ": " + config.where + ".setting: device " +
                      std::to_string(config.data_id) + " did not accept it: " + e.what());
  }
  d.device->ao_names_ = kAnalogSignalNames;
  const TransportConfig& t = config.transport;
  d.baud = t.baud.value_or(d.device->baud_rate_);
  if (t.kind != TransportKind::tcp && d.baud <= 0) {
    throw ConfigError("config file " + config_path + ": " + config.where +
                      ".transport.baud: missing, and the device has no line speed of its own");
  }
  if (t.kind == TransportKind::rtu) d.line = t.port;
}

int run_host(const RunOptions& options) {
  if (options.restore && options.history.empty()) {
    throw ConfigError(
        "--restore needs --history: the saved records come from the history database");
  }
  const HostConfig config = load_config(options.config);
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
  for (RunDevice& d : devices) configure_device(d, config.path, library, provider);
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
  for (auto& [key, members] : buses) {
    if (!members.front()->image) continue;
    if (!sim_dir) sim_dir.emplace();
    // One simulated line per bus, with a slave for each of its devices.
    std::vector<SimulatedSlave> slaves;
    for (const RunDevice* d : members)
      slaves.push_back({d->polled.config->transport.slave, *d->image});
    const std::uint32_t first_id = members.front()->polled.config->data_id;
    simulators.push_back(QV520Simulator::serve_pty(
        std::move(slaves), sim_dir->path() + "/qv520-" + std::to_string(first_id)));
    for (RunDevice* d : members) d->line = simulators.back()->device_path();
  }
  std::vector<std::unique_ptr<ModbusLink>> links;
  for (auto& [key, members] : buses) links.push_back(make_link(*members.front()));

  // Nothing was refused: outputs may be created now.
  const std::shared_ptr<LineSink> records = LineSink::open(options.records);
  std::unique_ptr<HistoryStore> history;
  if (!options.history.empty()) history = HistoryStore::open(options.history);
  for (RunDevice& d : devices) d.polled.controller->attach_outputs(records, history.get());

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
    loops.push_back(std::make_unique<BusLoop>(std::move(links[bus++]), std::move(polled), rounds,
                                              StopSignal::flag()));
  }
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
  return 0;
}

// What run_host throws before polling starts is bad input: a config, plug-in,
// device setting, database or link that cannot be used as given.
bool refused_at_start_up(const std::exception& e) {
  return dynamic_cast<const ConfigError*>(&e) != nullptr ||
         dynamic_cast<const PluginLoadError*>(&e) != nullptr ||
         dynamic_cast<const StoreError*>(&e) != nullptr ||
         dynamic_cast<const TransportError*>(&e) != nullptr;
}

}  // namespace

void add_run_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand(
      "run",
      "Load the plug-in named in the config and poll its devices, printing records as JSON lines");
  run->add_option("--config", options->config, "JSON config: plug-in, devices, transports")
      ->required();
  run->add_option(
         "--rounds", options->rounds,
         "Stop each device after N completed or failed rounds (default: until SIGINT/SIGTERM)")
      ->check(CLI::PositiveNumber);
  run->add_option("--records", options->records,
                  "File the records are appended to as JSON lines (default: standard output)");
  run->add_option("--history", options->history, "SQLite database the records are saved to");
  run->add_flag("--restore", options->restore,
                "Before polling, hand each device its newest saved record (needs --history)");
  run->callback([options, &exit_status] {
    try {
      exit_status = run_host(*options);
    } catch (const std::exception& e) {
      std::cerr << "smd-host run: " << e.what() << std::endl;
      exit_status = refused_at_start_up(e) ? 2 : 1;
    }
  });
}

}  // namespace smd_runtime
