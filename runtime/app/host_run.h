#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_namespace.h"
#include "app/command_phase.h"
#include "app/created_outputs.h"
#include "app/host_assembly.h"
#include "app/live_host.h"
#include "app/live_run_status.h"
#include "app/run_outputs.h"
#include "app/taken_signals.h"
#include "app/watched_buses.h"
#include "base/metric_registry.h"
#include "base/stop_source.h"
#include "output/console_capture.h"
#include "output/output_file.h"
#include "service/service_monitor.h"
#include "store/history_lock.h"

// One `smd-host run`, from its start-up to its stop. Everything it starts is
// a member of its own, and the members are declared in the order they start
// up and must stop: C++ destroys them last to first, so a start-up refused
// half-way, a failure while polling and a normal end all take the parts
// down in the same order, each after everything that still uses it. Parts
// that are made early but must stop early (the metrics listener, the
// watchdog, the publishers) are declared late and made in the constructor's
// body, in the order of the start-up.
namespace smd::output {
class DeviceLog;
class LineSink;
class LineWriter;
}  // namespace smd::output

namespace smd::store {
class HistoryStore;
class HistoryWriter;
}  // namespace smd::store

namespace smd::publish {
class MqttPublisher;
}  // namespace smd::publish

namespace smd::sparkplug {
class EdgeNode;
}  // namespace smd::sparkplug

namespace smd::metrics {
class MetricsServer;
}  // namespace smd::metrics

namespace smd::app {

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

class HostRun {
 public:
  // Everything that can be refused is refused here (ConfigError and the
  // others), before polling starts; outputs created by then are removed
  // again. Call on the main thread before any other thread starts.
  explicit HostRun(const RunOptions& options);
  ~HostRun();
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  // Polls until every device did its rounds, a stop signal arrives or the
  // record stream is closed (SIGHUP reloads the config), then stops and
  // saves what was published. Sets `phase` to polling once polling starts.
  // The run's exit status.
  int run(CommandPhase& phase);

 private:
  // Where the devices' console text goes: the device log, or standard
  // error counted as a device log is, or nowhere below info.
  struct ConsoleText {
    std::shared_ptr<LineWriter> writer;
    std::shared_ptr<DeviceLog> device_log;  // the writer, when it is one
  };

  void start_metrics_server();
  void open_outputs();
  void open_console_text();
  void start_history_writer();
  void start_publishers();
  void wire_outputs();
  void attach(AssembledDevice& d);
  void restore_saved_records();
  LiveHost::Settings live_settings();
  void follow_in_metrics();
  // True when a stop signal ended polling.
  bool poll_until_the_end();
  void reload();
  // The buses stop, then the listener that reads them.
  void stop_polling(bool stopped_by_signal);
  // What was published is saved before the run ends, whatever happened to
  // the record stream; then the publishers stop and report.
  void close_outputs();
  std::vector<std::string> losses() const;

  const RunOptions options_;

  // First of all, before any thread starts: every thread inherits the
  // block, and this one takes the signals. Last to go: the bus loops' and
  // the record stream's ends wake it, and they all stop before it.
  TakenSignals signals_;
  // The record stream's end stops the run through it: it outlives every
  // output that can call back into it.
  StopSource stop_;
  // Released after every part of the history: closing its descriptor drops
  // every SQLite lock this process holds on the database, so every
  // connection to it (the history's, the publishers') must be closed first.
  std::optional<HistoryLock> history_lock_;
  // From here on the devices' console text never reaches standard output;
  // standard output comes back once the devices and their writer are gone.
  ConsoleCapture console_;
  // What the listener serves and the devices' status boards report to:
  // they outlive both. The run status is made once the host is assembled:
  // its event log shows the diagnostics from then on.
  MetricRegistry metrics_;
  std::optional<RunStatus> run_status_;
  // Takes the files a refused start-up created away again, once the
  // outputs that wrote them (declared after it) have closed them.
  CreatedOutputs created_;

  // The outputs, each closed before what it writes through or to: the
  // history store before the lock, the console writer before the capture.
  std::shared_ptr<HistoryStore> history_;
  ConsoleText console_text_;
  std::shared_ptr<LineSink> records_;
  // While the devices run, descriptor 1 points at standard error: what a
  // library or the plug-in prints lands beside the diagnostics, not between
  // the record lines (the record stream keeps its own descriptor).
  std::optional<StdoutDiversion> stray_output_to_stderr_;
  std::shared_ptr<HistoryWriter> history_writer_;
  // Made first of all the outputs (their settings' files are checked before
  // any output exists), but they stop before the history writer and store:
  // their threads hand acknowledged seqs to the writer and are told of the
  // store's commits.
  std::shared_ptr<MqttPublisher> publisher_;
  std::shared_ptr<EdgeNode> edge_node_;
  // Every device writes through it to all of the above.
  std::shared_ptr<RunOutputs> outputs_;
  // A writer that cannot save the rows a device takes its alarms up from
  // is waited for once, not once per device.
  std::optional<std::chrono::steady_clock::time_point> flush_gave_up_;

  // The devices: the assembled host until the live host takes it over.
  // Their buses stop before the outputs they write to, the run status they
  // report to and the signals their loops' ends wake.
  std::unique_ptr<AssembledHost> host_;
  std::optional<LiveHost> live_;
  // Made before the live host takes the links over, but its watchdog thread
  // reads the devices' progress: it stops before the devices go.
  std::optional<ServiceMonitor> service_;
  // Made before any output (an address that cannot be bound is refused like
  // a bad setting), but stops first of all: it reads the live host's links
  // and devices, the outputs and the run status.
  std::unique_ptr<MetricsServer> metrics_server_;
};

}  // namespace smd::app
