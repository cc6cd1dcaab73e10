#include "app/host_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "app/run_metrics.h"
#include "app/sparkplug_metrics.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/version.h"
#include "config/config.h"
#include "config/web_config.h"
#include "device/device_controller.h"
#include "metrics/metrics_server.h"
#include "output/device_log.h"
#include "output/line_sink.h"
#include "output/line_writer.h"
#include "output/output_file.h"
#include "poll/link_descriptors.h"
#include "publish/mqtt_publisher.h"
#include "sparkplug/edge_node.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "store/saved_record_restore.h"

namespace smd::app {

namespace {

// How long the end of a run waits for each output to write what it holds
// (a reader that stopped reading, a database that stays locked).
constexpr auto kOutputDrainBound = std::chrono::seconds(5);
constexpr auto kHistoryDrainBound = std::chrono::seconds(10);
// How long a device's attach waits for the writer to save the rows it takes
// its alarms up from.
constexpr auto kFlushBound = std::chrono::seconds(2);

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

}  // namespace

HostRun::HostRun(const RunOptions& options)
    : options_(options), signals_(TakenSignals::Wanted{true, true}) {
  LinkDescriptors::raise_open_file_limit();
  if (options_.restore && options_.history.empty()) {
    throw ConfigError(
        "--restore needs --history: the saved records come from the history database");
  }
  host_ = AssembledHost::assemble(options_.config);
  refuse_publishing_without_history(host_->config(), options_);
  run_status_.emplace();
  start_metrics_server();
  // Checks the broker settings' files (TLS, password) before any output exists.
  const HostConfig& config = host_->config();
  if (config.mqtt) publisher_ = std::make_shared<MqttPublisher>(config);
  if (config.sparkplug) edge_node_ = std::make_shared<EdgeNode>(config, kSmdHostVersion);

  open_outputs();
  start_history_writer();
  start_publishers();
  wire_outputs();
  if (options_.restore) restore_saved_records();

  LiveHost::Settings settings = live_settings();
  // Before the loops take the links over.
  service_.emplace(watched_buses(host_->buses()), settings.rounds);
  // Attaches each device (attach()) before its first round.
  live_.emplace(std::move(host_), std::move(settings));
  follow_in_metrics();
}

HostRun::~HostRun() = default;

void HostRun::start_metrics_server() {
  if (!options_.web_config.empty() && options_.metrics.empty()) {
    throw ConfigError("--web-config needs --metrics: it sets up the listener --metrics opens");
  }
  if (options_.metrics.empty()) return;
  std::optional<WebConfig> web;
  if (!options_.web_config.empty()) web = read_web_config(options_.web_config);
  metrics_server_ = MetricsServer::start(options_.metrics, metrics_, &*run_status_, &*run_status_,
                                         web ? &*web : nullptr);
  announce("metrics: serving " + metrics_server_->url() +
           (web ? " (web config " + web->path + ": " + describe(*web) + ")" : ""));
}

// Nothing was refused: outputs may be created now. The history database
// first (the output most likely to be refused), then the files; one that is
// refused takes the ones created before it away again.
void HostRun::open_outputs() {
  ignore_output_signals();
  if (!options_.history.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
      created_.note(options_.history + suffix);
    }
    history_lock_ = HistoryLock::acquire(options_.history);
    history_ = HistoryStore::open(options_.history);
    history_->require_writable();
  }
  open_console_text();
  if (!options_.records.empty() && options_.records != "-") created_.note(options_.records);
  records_ = LineSink::open(options_.records, [this] {
    stop_.request_stop();
    signals_.wake();
  });
  created_.keep();
  if (console_text_.device_log) {
    console_.attach(console_text_.device_log);
  } else if (console_text_.writer) {
    console_.attach(console_text_.writer);
  }
  stray_output_to_stderr_.emplace();
}

void HostRun::open_console_text() {
  if (!options_.device_log.empty()) {
    created_.note(options_.device_log);
    console_text_.device_log = DeviceLog::open(options_.device_log);
    console_text_.writer = console_text_.device_log;
    return;
  }
  // The devices' text is info: counted as in a device log, so a line a
  // device prints every round reaches the journal once a minute.
  // Below that level it is dropped, as the other info lines are.
  if (log_enabled(LogLevel::info)) {
    if (UniqueFd err = duplicate_standard_error(); err) {
      DeviceLogOptions on_stderr;
      on_stderr.as_diagnostics = true;
      console_text_.device_log =
          std::make_shared<DeviceLog>("standard error", std::move(err), on_stderr);
      console_text_.writer = console_text_.device_log;
    }
  } else if (UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC)); null) {
    console_text_.writer = std::make_shared<LineWriter>("the devices' text", std::move(null));
  }
}

void HostRun::start_history_writer() {
  if (!history_) return;
  const HistoryConfig& bounds = host_->config().history;
  HistoryWriterOptions writer_options;
  writer_options.retention.max_age_s = bounds.max_age_s;
  writer_options.retention.max_size_bytes = bounds.max_size_bytes;
  if (const auto interval = bounds.commit_interval_ms) {
    writer_options.commit_interval = std::chrono::milliseconds(*interval);
  }
  writer_options.publishing = publisher_ != nullptr || edge_node_ != nullptr;
  // A row is sent once every configured publisher has it.
  history_->set_publishers(publisher_ != nullptr, edge_node_ != nullptr);
  history_writer_ = std::make_shared<HistoryWriter>(history_, writer_options);
}

void HostRun::start_publishers() {
  if (publisher_) {
    // The acknowledged seqs go into the writer's next commit.
    publisher_->start(options_.history,
                      [writer = history_writer_](const HistoryStore::AckedSeqs& acked) {
                        writer->save_progress(acked);
                      });
  }
  if (edge_node_) {
    // So are the edge node's confirmed ones: no commit of its own.
    edge_node_->start(options_.history,
                      [writer = history_writer_](const HistoryStore::AckedSeqs& confirmed) {
                        writer->save_sparkplug_progress(confirmed);
                      });
  }
  if (publisher_ || edge_node_) {
    history_->set_commit_listener([p = std::weak_ptr<MqttPublisher>(publisher_),
                                   e = std::weak_ptr<EdgeNode>(edge_node_)](std::uint32_t id) {
      if (const std::shared_ptr<MqttPublisher> live = p.lock()) live->record_committed(id);
      if (const std::shared_ptr<EdgeNode> live = e.lock()) live->record_committed(id);
    });
  }
}

void HostRun::wire_outputs() {
  outputs_ = std::make_shared<RunOutputs>(records_, history_writer_, publisher_);
  outputs_->set_edge_node(edge_node_);
  // With the status page, each device's outputs pass by its status board.
  if (metrics_server_) {
    const HostConfig& config = host_->config();
    run_status_->set_outputs({history_.get(), history_writer_.get(), publisher_.get(),
                              config.mqtt ? &*config.mqtt : nullptr, &config.history,
                              edge_node_.get(), config.sparkplug ? &*config.sparkplug : nullptr});
  }
}

// Alarms that a run before this one, or the device's set-up before a
// reload, raised and never cleared stay raised: each device takes them up
// from its newest saved row. A reload attaches a device after the bus it
// leaves has stopped; its last rows are saved first. A writer that cannot
// save them (a locked or full history) is waited for once, not once per
// device: the devices after it take up what is saved.
void HostRun::attach(AssembledDevice& d) {
  d.polled.controller->attach_outputs(metrics_server_ ? run_status_->adopt(d.polled, outputs_)
                                                      : outputs_);
  if (!history_ || d.polled.config->signals.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (history_writer_ && !(flush_gave_up_ && now - *flush_gave_up_ < kFlushBound) &&
      !history_writer_->flush(kFlushBound)) {
    flush_gave_up_ = std::chrono::steady_clock::now();
  }
  d.polled.controller->resume_alarms(last_saved_readings(*history_, d.polled.config->data_id));
}

// --restore: each device starts from its newest saved record.
void HostRun::restore_saved_records() {
  for (AssembledDevice& d : host_->devices()) {
    const std::uint32_t id = d.polled.config->data_id;
    if (std::optional<SavedRecord> saved = newest_known_record(*history_, id)) {
      d.polled.restore = saved->row.record;
      outputs_->set_restore_source(id, saved->row.seq);
      log(LogLevel::info, "device " + std::to_string(id) + ": restoring saved record " +
                              row_name(saved->row) + " from " + options_.history);
    } else {
      log(LogLevel::warn, "device " + std::to_string(id) + ": no saved record in " +
                              options_.history + " to restore");
    }
  }
}

LiveHost::Settings HostRun::live_settings() {
  LiveHost::Settings settings;
  if (options_.rounds > 0) settings.rounds = options_.rounds;
  settings.frame_trace = frame_trace_wanted();
  // The devices a reload adds get the same outputs.
  settings.attach = [this](AssembledDevice& d) { attach(d); };
  settings.loop_ended = [this] { signals_.wake(); };
  // The publisher follows every reload: added devices upward from their
  // first row, removed ones until their last.
  settings.devices_changed = [this](const std::vector<std::uint32_t>& ids) {
    if (publisher_) publisher_->follow_devices(ids);
  };
  // The edge node follows too: a device set up anew (changed) dies and is
  // born again, with what it is now.
  settings.devices_set_up = [this](const std::vector<const AssembledDevice*>& set,
                                   const std::set<std::uint32_t>& anew) {
    if (!edge_node_) return;
    std::vector<FollowedDevice> followed;
    for (const AssembledDevice* d : set) {
      followed.push_back({*d->polled.config, anew.count(d->polled.config->data_id) != 0});
    }
    edge_node_->follow_devices(std::move(followed));
  };
  // The watchdog looks at the new set before the devices a reload removed go.
  settings.applied = [this](const LiveHost& changed) {
    service_->reloaded(watched_buses(changed));
    if (metrics_server_) run_status_->follow(changed);
  };
  return settings;
}

void HostRun::follow_in_metrics() {
  if (!metrics_server_) return;
  run_status_->follow(*live_);
  collect_run_metrics(
      metrics_, [this](const ScrapedDevices& scrape) { live_->visit(scrape); },
      history_writer_.get(), publisher_.get(), &*run_status_);
  if (edge_node_) collect_sparkplug_metrics(metrics_, edge_node_.get());
}

int HostRun::run(CommandPhase& phase) {
  phase = CommandPhase::polling;
  live_->start();
  service_->ready();
  const bool stopped_by_signal = poll_until_the_end();
  stop_polling(stopped_by_signal);
  const std::vector<const AssembledDevice*> polled = live_->devices();
  close_outputs();
  for (const AssembledDevice* d : polled) {
    log(LogLevel::info, d->polled.stats.summary(d->polled.config->data_id, d->polled.elapsed));
  }
  const bool rounds_asked = options_.rounds > 0 && !stopped_by_signal;
  return exit_status(*records_, losses(),
                     rounds_asked ? polled : std::vector<const AssembledDevice*>{});
}

// Polling ends when every device did its rounds, on SIGINT or SIGTERM, or
// when the record stream is closed; SIGHUP reloads the config.
bool HostRun::poll_until_the_end() {
  while (!stop_.stop_requested() && !live_->ended()) {
    const TakenSignals::Taken taken = signals_.wait();
    if (taken == TakenSignals::Taken::stop) return true;
    if (taken == TakenSignals::Taken::reload) reload();
  }
  return false;
}

// SIGHUP: the config is read again and applied; one that `run` would refuse
// leaves the running devices as they are. The listener's web config is
// read again on its own: either one refused leaves the other applied.
void HostRun::reload() {
  const std::string& path = live_->first_config().path;
  service_->reloading();
  if (metrics_server_) metrics_server_->reread_web_config();
  try {
    const LiveHost::Change change = live_->reload();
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
    service_->reloaded(watched_buses(*live_));
  }
}

void HostRun::stop_polling(bool stopped_by_signal) {
  service_->stopping();
  // Stopping now: a further SIGINT or SIGTERM ends a stop that is stuck.
  signals_.end_at_next_stop_signal();
  if (stopped_by_signal) {
    log(LogLevel::info, "smd-host run: stopping; a second SIGINT or SIGTERM ends it at once");
  }
  live_->stop();
  metrics_server_.reset();  // before the links it reads go with their loops
}

// The record stream first, then the history's last commit; the publishers
// stop after it, so what it saved counts in their summaries and the seqs
// they are acknowledged at the end are saved at once.
void HostRun::close_outputs() {
  records_->close(kOutputDrainBound);
  if (history_writer_) history_writer_->close(kHistoryDrainBound);
  if (publisher_ || edge_node_) history_->set_commit_listener(nullptr);
  if (publisher_) {
    publisher_->stop();
    log(LogLevel::info, publisher_->summary());
  }
  if (edge_node_) {
    edge_node_->stop();
    log(LogLevel::info, edge_node_->summary());
  }
  if (console_text_.writer) console_text_.writer->close(kOutputDrainBound);
}

std::vector<std::string> HostRun::losses() const {
  std::vector<std::string> losses = {records_->loss_summary()};
  if (history_writer_) losses.push_back(history_writer_->loss_summary());
  if (console_text_.writer) losses.push_back(console_text_.writer->loss_summary());
  return losses;
}

}  // namespace smd::app
