// `smd-host run`: loads the plug-in, creates and configures one device per
// configured device and polls them until the rounds are done or a stop
// signal arrives. Everything that can be refused is checked before any
// output file or database is created.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
#include "base/log.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "output/console_capture.h"
#include "output/line_sink.h"
#include "output/line_writer.h"
#include "output/output_file.h"
#include "poll/modbus_link.h"
#include "device/plugin_library.h"
#include "sim/qv520_simulator.h"
#include "records/record_format.h"
#include "sim/register_image.h"
#include "poll/stop_signal.h"

namespace smd_runtime {

namespace {

struct RunOptions {
  std::string config;
  std::uint64_t rounds = 0;  // 0: until stopped
  std::string records;
  std::string history;
  std::string device_log;
  std::string log_level = "info";
  bool restore = false;
};

// How long the end of a run waits for each output to write what it holds
// (a reader that stopped reading, a database that stays locked).
constexpr auto kOutputDrainBound = std::chrono::seconds(5);
constexpr auto kHistoryDrainBound = std::chrono::seconds(10);
// How often the main thread passes a stop signal on to the buses.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(10);

// Files a run creates while it opens its outputs are removed again when a
// later output is refused, so a refused run leaves nothing behind.
class CreatedOutputs {
 public:
  // Call before `path` may be created.
  void note(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) created_.push_back(path);
  }
  void keep() { created_.clear(); }
  ~CreatedOutputs() {
    std::error_code error;
    for (const std::string& path : created_) std::filesystem::remove(path, error);
  }

 private:
  std::vector<std::string> created_;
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

std::unique_ptr<ModbusLink> make_link(const RunDevice& d) {
  const TransportConfig& t = d.polled.config->transport;
  if (t.kind == TransportKind::tcp) {
    return ModbusLink::tcp(t.host, t.tcp_port, t.pause_after_connect_ms);
  }
  return ModbusLink::rtu(d.hosted.line, t.pause_after_connect_ms);
}

// The device's newest saved record of a type the format table knows.
std::optional<StoredRecord> newest_known_record(const HistoryStore& history, std::uint32_t id) {
  std::optional<StoredRecord> newest;
  for (const RecordFormat& format : record_formats()) {
    std::optional<StoredRecord> saved = history.newest(id, format.type);
    if (saved && (!newest || saved->row_id > newest->row_id)) newest = std::move(saved);
  }
  return newest;
}

// Where a run is: whatever fails before polling starts is refused input.
enum class Phase { preparing, polling };

int run_host(const RunOptions& options, Phase& phase) {
  if (options.restore && options.history.empty()) {
    throw ConfigError(
        "--restore needs --history: the saved records come from the history database");
  }
  // Set first: the record stream's end stops the buses through it, and it
  // must outlive every output that can call back into it.
  std::atomic<bool> stop{false};
  const HostConfig config = load_config(options.config);
  // From here on the devices' console text never reaches standard output.
  ConsoleCapture console;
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

  // Nothing was refused: outputs may be created now. The history database
  // first (the output most likely to be refused), then the files; one that
  // is refused takes the ones created before it away again.
  ignore_output_signals();
  CreatedOutputs created;
  std::shared_ptr<HistoryStore> history;
  if (!options.history.empty()) {
    for (const char* suffix : {"", "-wal", "-shm"}) created.note(options.history + suffix);
    history = HistoryStore::open(options.history);
    history->require_writable();
  }
  std::shared_ptr<LineWriter> console_writer;
  if (options.device_log.empty()) {
    UniqueFd err(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (err) console_writer = std::make_shared<LineWriter>("standard error", std::move(err));
  } else {
    created.note(options.device_log);
    console_writer = std::make_shared<LineWriter>(
        "device log " + options.device_log, open_output_file(options.device_log, "device log"));
  }
  if (!options.records.empty() && options.records != "-") created.note(options.records);
  const std::shared_ptr<LineSink> records =
      LineSink::open(options.records, [&stop] { stop.store(true); });
  created.keep();
  if (console_writer) console.attach(console_writer);
  const StdoutDiversion stray_output_to_stderr;

  std::shared_ptr<HistoryWriter> history_writer;
  if (history) history_writer = std::make_shared<HistoryWriter>(history);
  for (RunDevice& d : devices) d.polled.controller->attach_outputs(records, history_writer);

  if (options.restore) {
    for (RunDevice& d : devices) {
      const std::uint32_t id = d.polled.config->data_id;
      if (std::optional<StoredRecord> saved = newest_known_record(*history, id)) {
        d.polled.restore = saved->record;
      } else {
        log(LogLevel::warn, "device " + std::to_string(id) + ": no saved record in " +
                                options.history + " to restore");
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
    loops.push_back(
        std::make_unique<BusLoop>(std::move(links[bus++]), std::move(polled), rounds, stop));
  }
  phase = Phase::polling;
  for (auto& loop : loops) loop->start();
  // The buses stop on a signal or when the record stream is closed; this
  // thread, the only one that takes the signals, passes a signal on.
  std::atomic<bool> polling_done{false};
  std::thread joiner([&] {
    for (auto& loop : loops) loop->join();
    polling_done.store(true);
  });
  StopSignal::accept_in_this_thread();
  while (!polling_done.load()) {
    if (StopSignal::flag().load()) stop.store(true);
    std::this_thread::sleep_for(kStopCheckInterval);
  }
  joiner.join();
  loops.clear();

  // What was published is saved before the run ends, whatever happened to
  // the record stream.
  records->close(kOutputDrainBound);
  if (history_writer) history_writer->close(kHistoryDrainBound);
  if (console_writer) console_writer->close(kOutputDrainBound);
  for (const RunDevice& d : devices) {
    log(LogLevel::info, d.polled.stats.summary(d.polled.config->data_id, d.polled.elapsed));
  }
  for (auto& simulator : simulators) simulator->stop();

  int status = kExitDone;
  if (records->reader_gone()) {
    log(LogLevel::error, "smd-host run: " + records->name() +
                             " was closed by its reader; polling stopped after saving what was "
                             "published");
    status = kExitFailed;
  }
  std::vector<std::string> losses = {records->loss_summary()};
  if (history_writer) losses.push_back(history_writer->loss_summary());
  if (console_writer) losses.push_back(console_writer->loss_summary());
  for (const std::string& loss : losses) {
    if (loss.empty()) continue;
    log(LogLevel::error, loss);
    status = kExitFailed;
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
  run->add_option("--device-log", options->device_log,
                  "File the devices' own console text is appended to (default: standard error)");
  run->add_option("--log-level", options->log_level,
                  "Diagnostics shown on standard error: error, warn, info (default) or debug "
                  "(adds the buses' frame trace)")
      ->check(CLI::IsMember({"error", "warn", "info", "debug"}));
  run->add_flag("--restore", options->restore,
                "Before polling, hand each device its newest saved record (needs --history)");
  run->callback([options, &exit_status] {
    Phase phase = Phase::preparing;
    try {
      set_log_level(parse_log_level(options->log_level).value_or(LogLevel::info));
      exit_status = run_host(*options, phase);
    } catch (const std::exception& e) {
      std::cerr << "smd-host run: " << e.what() << std::endl;
      exit_status = phase == Phase::preparing ? kExitRefused : kExitFailed;
    }
  });
}

}  // namespace smd_runtime
