// `smd-host run`: loads the plug-in, creates and configures one device per
// configured device and polls them until the rounds are done or a stop
// signal arrives. Everything that can be refused is checked before any
// output file or database is created.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/cli_checks.h"
#include "app/command_phase.h"
#include "app/commands.h"
#include "app/host_assembly.h"
#include "app/live_host.h"
#include "app/run_metrics.h"
#include "app/run_outputs.h"
#include "app/run_status.h"
#include "app/service_monitor.h"
#include "app/sparkplug_metrics.h"
#include "app/taken_signals.h"
#include "app/version.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/metric_registry.h"
#include "config/config.h"
#include "config/web_config.h"
#include "device/device_controller.h"
#include "device/device_setup.h"
#include "device/plugin_library.h"
#include "host/SMDSPDevice.h"
#include "host/SMDSPDeviceProvider.h"
#include "host/SPModbus.h"
#include "metrics/metrics_server.h"
#include "output/console_capture.h"
#include "output/device_log.h"
#include "output/line_sink.h"
#include "output/line_writer.h"
#include "output/output_file.h"
#include "poll/bus_loop.h"
#include "poll/link_descriptors.h"
#include "poll/modbus_link.h"
#include "publish/mqtt_publisher.h"
#include "records/published_record.h"
#include "records/record_format.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "sparkplug/edge_node.h"
#include "store/history_lock.h"
#include "store/history_store.h"
#include "store/history_writer.h"

namespace smd::app {

namespace {

struct RunOptions {
  std::string config;
  std::uint64_t rounds = 0;  // 0: until stopped
  std::string records;
  std::string history;
  std::string device_log;
  std::string log_level = "info";
  bool restore = false;
  std::string metrics;     // HOST:PORT; empty: no metrics endpoint
  std::string web_config;  // the listener's TLS and logins; empty: plain HTTP, no login
};

// How long the end of a run waits for each output to write what it holds
// (a reader that stopped reading, a database that stays locked).
constexpr auto kOutputDrainBound = std::chrono::seconds(5);
constexpr auto kHistoryDrainBound = std::chrono::seconds(10);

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

// Why a saved row cannot be handed back to its device: a length not its
// type's, or another device's data id in its bytes; empty when it can.
std::string unrestorable(const StoredRecord& row, const RecordFormat& format, std::uint32_t id) {
  if (row.record.size() != format.length) {
    return std::to_string(row.record.size()) + " bytes where a " + format.name + " record has " +
           std::to_string(format.length);
  }
  std::uint32_t embedded = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    embedded |= std::uint32_t{static_cast<unsigned char>(row.record[format.data_id_offset + i])}
                << (8 * i);
  }
  if (embedded != id) return "its bytes carry data id " + std::to_string(embedded);
  return "";
}

std::string row_name(const StoredRecord& row) {
  return row.seq ? "seq " + std::to_string(*row.seq) : "row " + std::to_string(row.row_id);
}

// The device's newest saved record of a type the format table knows that
// its device can take back, with its format; a newer row that it cannot is
// passed over (and said, when `say_passed_over`), so a damaged row never
// reaches the plug-in.
struct SavedRecord {
  StoredRecord row;
  const RecordFormat* format = nullptr;
};
std::optional<SavedRecord> newest_known_record(const HistoryStore& history, std::uint32_t id,
                                               bool say_passed_over = true) {
  std::optional<SavedRecord> newest;
  for (const RecordFormat& format : record_formats()) {
    history.visit_newest(id, format.type, [&](const StoredRecord& row) {
      if (newest && row.row_id < newest->row.row_id) return false;
      const std::string why = unrestorable(row, format, id);
      if (why.empty()) {
        newest = SavedRecord{row, &format};
        return false;
      }
      if (say_passed_over) {
        log(LogLevel::warn, "device " + std::to_string(id) + ": saved record " + row_name(row) +
                                " in " + history.path() + " is not restored (" + why +
                                "); an older one is tried");
      }
      return true;
    });
  }
  return newest;
}

// The readings of the device's newest saved record that its format can be
// read from; none when it has no such row.
std::map<std::string, float> last_saved_readings(const HistoryStore& history, std::uint32_t id) {
  std::map<std::string, float> readings;
  const std::optional<SavedRecord> newest = newest_known_record(history, id, false);
  if (!newest) return readings;
  const auto* data = reinterpret_cast<const unsigned char*>(newest->row.record.data());
  for (const std::string& signal : newest->format->analog_signals) {
    if (std::optional<double> value = read_field(*newest->format, data, signal)) {
      readings[signal] = static_cast<float>(*value);
    }
  }
  return readings;
}

// SIGHUP: the config is read again and applied; one that `run` would refuse
// leaves the running devices as they are. The listener's web config is
// read again on its own: either one refused leaves the other applied.
void reload(LiveHost& live, ServiceMonitor& service, MetricsServer* listener) {
  const std::string& path = live.first_config().path;
  service.reloading();
  if (listener != nullptr) listener->reread_web_config();
  try {
    const LiveHost::Change change = live.reload();
    log(LogLevel::info,
        "smd-host run: config " + path + " reloaded: " + std::to_string(change.kept) +
            " device(s) kept, " + std::to_string(change.changed) + " changed, " +
            std::to_string(change.added) + " added, " + std::to_string(change.removed) +
            " removed; buses: " + std::to_string(change.buses_restarted) + " restarted, " +
            std::to_string(change.buses_started) + " started, " +
            std::to_string(change.buses_stopped) + " stopped");
  } catch (const std::exception& e) {
    log(LogLevel::error, "smd-host run: reload refused, the running devices go on as they were: " +
                             std::string(e.what()));
    service.reloaded(watched_buses(live));
  }
}

// A publisher sends from the history: without one it has nothing to send.
void refuse_publishing_without_history(const HostConfig& config, const RunOptions& options) {
  if (!options.history.empty()) return;
  if (config.mqtt) {
    throw ConfigError("config file " + config.path +
                      ": publish.mqtt needs --history: records are stored in the history database "
                      "first and forwarded from there once the broker has them");
  }
  if (config.sparkplug) {
    throw ConfigError("config file " + config.path +
                      ": publish.sparkplug needs --history: records are stored in the history "
                      "database first and forwarded from there, and the node's bdSeq is kept "
                      "there across restarts");
  }
}

// Where the devices' console text goes: the device log, or standard error
// counted as a device log is, or nowhere below info.
struct ConsoleText {
  std::shared_ptr<LineWriter> writer;
  std::shared_ptr<DeviceLog> device_log;  // the writer, when it is one
};

ConsoleText open_console_text(const RunOptions& options, CreatedOutputs& created) {
  ConsoleText text;
  if (!options.device_log.empty()) {
    created.note(options.device_log);
    text.device_log = DeviceLog::open(options.device_log);
    text.writer = text.device_log;
    return text;
  }
  // The devices' text is info: counted as in a device log, so a line a
  // device prints every round reaches the journal once a minute.
  // Below that level it is dropped, as the other info lines are.
  if (log_enabled(LogLevel::info)) {
    UniqueFd err(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (err) {
      DeviceLogOptions on_stderr;
      on_stderr.as_diagnostics = true;
      text.device_log = std::make_shared<DeviceLog>("standard error", std::move(err), on_stderr);
      text.writer = text.device_log;
    }
  } else if (UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC)); null) {
    text.writer = std::make_shared<LineWriter>("the devices' text", std::move(null));
  }
  return text;
}

// --restore: each device starts from its newest saved record.
void restore_saved_records(std::vector<AssembledDevice>& devices, const HistoryStore& history,
                           RunOutputs& outputs, const std::string& history_path) {
  for (AssembledDevice& d : devices) {
    const std::uint32_t id = d.polled.config->data_id;
    if (std::optional<SavedRecord> saved = newest_known_record(history, id)) {
      d.polled.restore = saved->row.record;
      outputs.set_restore_source(id, saved->row.seq);
      log(LogLevel::info, "device " + std::to_string(id) + ": restoring saved record " +
                              row_name(saved->row) + " from " + history_path);
    } else {
      log(LogLevel::warn,
          "device " + std::to_string(id) + ": no saved record in " + history_path + " to restore");
    }
  }
}

// The run's exit status: failed when the record stream's reader went away,
// when anything was lost, or when a device asked for rounds (`asked`)
// completed none.
int exit_status(const LineSink& records, const std::vector<std::string>& losses,
                const std::vector<const AssembledDevice*>& asked) {
  int status = kExitDone;
  if (records.reader_gone()) {
    log(LogLevel::error, "smd-host run: " + records.name() +
                             " was closed by its reader; polling stopped after saving what was "
                             "published");
    status = kExitFailed;
  }
  for (const std::string& loss : losses) {
    if (loss.empty()) continue;
    log(LogLevel::error, loss);
    status = kExitFailed;
  }
  for (const AssembledDevice* d : asked) {
    if (d->polled.stats.completed() > 0) continue;
    const DeviceConfig& c = *d->polled.config;
    log(LogLevel::error, "device " + c.where + " (dataId " + std::to_string(c.data_id) +
                             "): no round completed; last cause: " +
                             (d->polled.last_error.empty() ? "unknown" : d->polled.last_error));
    status = kExitFailed;
  }
  return status;
}

// The run's start-up, polling and stop in the order they must happen; the
// one function past the size limits in .clang-tidy, to be cut at its joints
// (outputs, publisher, reload loop) when it next changes.
// NOLINTNEXTLINE(readability-function-size)
int run_host(const RunOptions& options, CommandPhase& phase) {
  // First of all, before any thread starts: every thread inherits the
  // block, and this one takes the signals.
  TakenSignals signals(TakenSignals::Wanted{true, true});
  LinkDescriptors::raise_open_file_limit();
  if (options.restore && options.history.empty()) {
    throw ConfigError(
        "--restore needs --history: the saved records come from the history database");
  }
  // Set first: the record stream's end stops the run through it, and it
  // must outlive every output that can call back into it.
  StopSource stop;
  // Released last: closing its descriptor drops every SQLite lock this
  // process holds on the database, so every connection to it (the
  // history's, the publisher's) must be closed before it is.
  std::optional<HistoryLock> history_lock;
  // From here on the devices' console text never reaches standard output.
  ConsoleCapture console;
  std::unique_ptr<AssembledHost> host = AssembledHost::assemble(options.config);
  std::vector<AssembledDevice>& devices = host->devices();
  refuse_publishing_without_history(host->config(), options);
  // A metrics address that cannot be bound is refused like a bad setting.
  MetricRegistry metrics;
  RunStatus run_status;
  std::unique_ptr<MetricsServer> metrics_server;
  if (!options.web_config.empty() && options.metrics.empty()) {
    throw ConfigError("--web-config needs --metrics: it sets up the listener --metrics opens");
  }
  if (!options.metrics.empty()) {
    std::optional<WebConfig> web;
    if (!options.web_config.empty()) web = read_web_config(options.web_config);
    metrics_server = MetricsServer::start(options.metrics, metrics, &run_status, &run_status,
                                          web ? &*web : nullptr);
    announce("metrics: serving " + metrics_server->url() +
             (web ? " (web config " + web->path + ": " + describe(*web) + ")" : ""));
  }

  // Checks the broker settings' files (TLS, password) before any output exists.
  std::shared_ptr<MqttPublisher> publisher;
  if (host->config().mqtt) publisher = std::make_shared<MqttPublisher>(host->config());
  std::shared_ptr<EdgeNode> edge_node;
  if (host->config().sparkplug) {
    edge_node = std::make_shared<EdgeNode>(host->config(), kSmdHostVersion);
  }

  // Nothing was refused: outputs may be created now. The history database
  // first (the output most likely to be refused), then the files; one that
  // is refused takes the ones created before it away again.
  ignore_output_signals();
  CreatedOutputs created;
  std::shared_ptr<HistoryStore> history;
  if (!options.history.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) created.note(options.history + suffix);
    history_lock = HistoryLock::acquire(options.history);
    history = HistoryStore::open(options.history);
    history->require_writable();
  }
  const ConsoleText console_text = open_console_text(options, created);
  const std::shared_ptr<LineWriter>& console_writer = console_text.writer;
  const std::shared_ptr<DeviceLog>& device_log = console_text.device_log;
  if (!options.records.empty() && options.records != "-") created.note(options.records);
  const std::shared_ptr<LineSink> records = LineSink::open(options.records, [&stop, &signals] {
    stop.request_stop();
    signals.wake();
  });
  created.keep();
  if (device_log) {
    console.attach(device_log);
  } else if (console_writer) {
    console.attach(console_writer);
  }
  const StdoutDiversion stray_output_to_stderr;

  std::shared_ptr<HistoryWriter> history_writer;
  if (history) {
    HistoryWriterOptions writer_options;
    writer_options.retention.max_age_s = host->config().history.max_age_s;
    writer_options.retention.max_size_bytes = host->config().history.max_size_bytes;
    if (const auto interval = host->config().history.commit_interval_ms) {
      writer_options.commit_interval = std::chrono::milliseconds(*interval);
    }
    writer_options.publishing = publisher != nullptr || edge_node != nullptr;
    // A row is sent once every configured publisher has it.
    history->set_publishers(publisher != nullptr, edge_node != nullptr);
    history_writer = std::make_shared<HistoryWriter>(history, writer_options);
  }

  if (publisher) {
    // The acknowledged seqs go into the writer's next commit.
    publisher->start(options.history,
                     [writer = history_writer](const HistoryStore::AckedSeqs& acked) {
                       writer->save_progress(acked);
                     });
  }
  if (edge_node) edge_node->start(options.history);
  if (publisher || edge_node) {
    history->set_commit_listener([p = std::weak_ptr<MqttPublisher>(publisher),
                                  e = std::weak_ptr<EdgeNode>(edge_node)](std::uint32_t id) {
      if (const std::shared_ptr<MqttPublisher> live = p.lock()) live->record_committed(id);
      if (const std::shared_ptr<EdgeNode> live = e.lock()) live->record_committed(id);
    });
  }
  const auto outputs = std::make_shared<RunOutputs>(records, history_writer, publisher);
  outputs->set_edge_node(edge_node);
  // With the status page, each device's outputs pass by its status board.
  if (metrics_server) {
    run_status.set_outputs({history.get(), history_writer.get(), publisher.get(),
                            host->config().mqtt ? &*host->config().mqtt : nullptr,
                            &host->config().history, edge_node.get(),
                            host->config().sparkplug ? &*host->config().sparkplug : nullptr});
  }
  // Alarms that a run before this one, or the device's set-up before a
  // reload, raised and never cleared stay raised: each device takes them up
  // from its newest saved row. A reload attaches a device after the bus it
  // leaves has stopped; its last rows are saved first. A writer that cannot
  // save them (a locked or full history) is waited for once, not once per
  // device: the devices after it take up what is saved.
  std::optional<std::chrono::steady_clock::time_point> flush_gave_up;
  const auto attach = [&](AssembledDevice& d) {
    d.polled.controller->attach_outputs(metrics_server ? run_status.adopt(d.polled, outputs)
                                                       : outputs);
    if (!history || d.polled.config->signals.empty()) return;
    constexpr auto kFlushBound = std::chrono::seconds(2);
    const auto now = std::chrono::steady_clock::now();
    if (history_writer && !(flush_gave_up && now - *flush_gave_up < kFlushBound) &&
        !history_writer->flush(kFlushBound)) {
      flush_gave_up = std::chrono::steady_clock::now();
    }
    d.polled.controller->resume_alarms(last_saved_readings(*history, d.polled.config->data_id));
  };
  for (AssembledDevice& d : devices) attach(d);

  if (options.restore) restore_saved_records(devices, *history, *outputs, options.history);

  LiveHost::Settings settings;
  if (options.rounds > 0) settings.rounds = options.rounds;
  // Before the loops take the links over.
  ServiceMonitor service(watched_buses(host->buses()), settings.rounds);
  settings.frame_trace = frame_trace_wanted();
  // The devices a reload adds get the same outputs.
  settings.attach = attach;
  settings.loop_ended = [&signals] { signals.wake(); };
  // The publisher follows every reload: added devices upward from their
  // first row, removed ones until their last.
  settings.devices_changed = [&publisher](const std::vector<std::uint32_t>& ids) {
    if (publisher) publisher->follow_devices(ids);
  };
  // The edge node follows too: a device set up anew (changed) dies and is
  // born again, with what it is now.
  settings.devices_set_up = [&edge_node](const std::vector<const AssembledDevice*>& set,
                                         const std::set<std::uint32_t>& anew) {
    if (!edge_node) return;
    std::vector<FollowedDevice> followed;
    for (const AssembledDevice* d : set) {
      followed.push_back({*d->polled.config, anew.count(d->polled.config->data_id) != 0});
    }
    edge_node->follow_devices(std::move(followed));
  };
  // The watchdog looks at the new set before the devices a reload removed go.
  settings.applied = [&](const LiveHost& changed) {
    service.reloaded(watched_buses(changed));

    if (metrics_server) run_status.follow(changed);
  };
  LiveHost live(std::move(host), std::move(settings));
  if (metrics_server) {
    run_status.follow(live);
    collect_run_metrics(
        metrics, [&live](const ScrapedDevices& scrape) { live.visit(scrape); },
        history_writer.get(), publisher.get(), &run_status);
    if (edge_node) collect_sparkplug_metrics(metrics, edge_node.get());
  }
  phase = CommandPhase::polling;
  live.start();
  service.ready();
  // Polling ends when every device did its rounds, on SIGINT or SIGTERM, or
  // when the record stream is closed; SIGHUP reloads the config.
  bool stopped_by_signal = false;
  while (!stop.stop_requested() && !live.ended()) {
    const TakenSignals::Taken taken = signals.wait();
    if (taken == TakenSignals::Taken::stop) {
      stopped_by_signal = true;
      break;
    }
    if (taken == TakenSignals::Taken::reload) reload(live, service, metrics_server.get());
  }
  service.stopping();
  // Stopping now: a further SIGINT or SIGTERM ends a stop that is stuck.
  signals.end_at_next_stop_signal();
  if (stopped_by_signal) {
    log(LogLevel::info, "smd-host run: stopping; a second SIGINT or SIGTERM ends it at once");
  }
  live.stop();
  metrics_server.reset();  // before the links it reads go with their loops
  const std::vector<const AssembledDevice*> polled = live.devices();

  // What was published is saved before the run ends, whatever happened to
  // the record stream.
  records->close(kOutputDrainBound);
  if (history_writer) history_writer->close(kHistoryDrainBound);
  if (publisher || edge_node) history->set_commit_listener(nullptr);
  if (publisher) {
    publisher->stop();
    log(LogLevel::info, publisher->summary());
  }
  if (edge_node) {
    edge_node->stop();
    log(LogLevel::info, edge_node->summary());
  }
  if (console_writer) console_writer->close(kOutputDrainBound);
  for (const AssembledDevice* d : polled) {
    log(LogLevel::info, d->polled.stats.summary(d->polled.config->data_id, d->polled.elapsed));
  }

  std::vector<std::string> losses = {records->loss_summary()};
  if (history_writer) losses.push_back(history_writer->loss_summary());
  if (console_writer) losses.push_back(console_writer->loss_summary());
  const bool rounds_asked = options.rounds > 0 && !stopped_by_signal;
  return exit_status(*records, losses,
                     rounds_asked ? polled : std::vector<const AssembledDevice*>{});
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
                  "File the records are appended to as JSON lines (default: standard output)")
      ->check(non_empty_path());
  run->add_option("--history", options->history, "SQLite database the records are saved to")
      ->check(non_empty_path());
  run->add_option("--metrics", options->metrics,
                  "Serve Prometheus metrics at http://HOST:PORT/metrics and the status page at "
                  "http://HOST:PORT/, on that address only (default: neither)")
      ->type_name("HOST:PORT");
  run->add_option("--web-config", options->web_config,
                  "YAML web config of the --metrics listener, as Prometheus exporters read it: "
                  "tls_server_config (cert_file, key_file, client_ca_file, client_auth_type, "
                  "min_version) and basic_auth_users (user: bcrypt hash) (default: plain HTTP, "
                  "no login)")
      ->type_name("FILE")
      ->check(non_empty_path());
  run->add_option("--device-log", options->device_log,
                  "File the devices' own console text is appended to, each line with its time "
                  "and device, repeats counted (default: standard error, as written)")
      ->check(non_empty_path());
  run->add_option(
         "--log-level", options->log_level,
         "Diagnostics shown on standard error: error, warn, notice, info (default) or debug "
         "(adds the buses' frame trace)")
      ->check(CLI::IsMember({"error", "warn", "notice", "info", "debug"}));
  run->add_flag("--restore", options->restore,
                "Before polling, hand each device its newest saved record (needs --history)");
  run->callback([options, &exit_status] {
    CommandPhase phase = CommandPhase::preparing;
    try {
      set_log_level(parse_log_level(options->log_level).value_or(LogLevel::info));
      exit_status = run_host(*options, phase);
    } catch (const std::exception& e) {
      log(LogLevel::error, std::string("smd-host run: ") + e.what());
      exit_status = exit_status_of_failure(phase);
    }
  });
}

}  // namespace smd::app
