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
#include "app/cli_checks.h"
#include "app/commands.h"
#include "app/host_assembly.h"
#include "app/run_metrics.h"
#include "base/metric_registry.h"
#include "metrics/metrics_server.h"
#include "config/config.h"
#include "device/device_controller.h"
#include "device/device_setup.h"
#include "base/errors.h"
#include "store/history_store.h"
#include "output/line_atomic_stdout.h"
#include "output/line_sink.h"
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
  bool restore = false;
  std::string metrics;  // HOST:PORT; empty: no metrics endpoint
};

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
  const LineAtomicStdout whole_console_lines;
  const std::unique_ptr<AssembledHost> host = AssembledHost::assemble(options.config);
  std::vector<AssembledDevice>& devices = host->devices();
  // The loops take the links over; the scrapes keep looking at them.
  std::vector<const ModbusLink*> scraped_links;
  for (const AssembledBus& bus : host->buses()) scraped_links.push_back(bus.link.get());

  // A metrics address that cannot be bound is refused like a bad setting.
  MetricRegistry metrics;
  std::unique_ptr<MetricsServer> metrics_server;
  if (!options.metrics.empty()) {
    metrics_server = MetricsServer::start(options.metrics, metrics);
    std::cerr << "metrics: serving " << metrics_server->url() << std::endl;
  }

  // Nothing was refused: outputs may be created now.
  const std::shared_ptr<LineSink> records = LineSink::open(options.records);
  std::shared_ptr<HistoryStore> history;
  if (!options.history.empty()) history = HistoryStore::open(options.history);
  for (AssembledDevice& d : devices) d.polled.controller->attach_outputs(records, history);

  if (options.restore) {
    for (AssembledDevice& d : devices) {
      const std::uint32_t id = d.polled.config->data_id;
      if (std::optional<StoredRecord> saved = newest_known_record(*history, id)) {
        d.polled.restore = saved->record;
      } else {
        std::cerr << "device " << id << ": no saved record in " << options.history << " to restore"
                  << std::endl;
      }
    }
  }

  std::optional<std::uint64_t> rounds;
  if (options.rounds > 0) rounds = options.rounds;
  std::vector<std::unique_ptr<BusLoop>> loops = host->make_loops(rounds, StopSignal::flag());
  if (metrics_server) {
    std::vector<const PolledDevice*> scraped_devices;
    for (const AssembledDevice& d : devices) scraped_devices.push_back(&d.polled);
    collect_run_metrics(metrics, std::move(scraped_devices), std::move(scraped_links),
                        history.get());
  }
  phase = Phase::polling;
  for (auto& loop : loops) loop->start();
  StopSignal::accept_in_this_thread();
  for (auto& loop : loops) loop->join();
  metrics_server.reset();  // before the links it reads go with their loops
  loops.clear();

  for (const AssembledDevice& d : devices) {
    std::cerr << d.polled.stats.summary(d.polled.config->data_id, d.polled.elapsed) << std::endl;
  }
  if (history && history->failed() > 0) {
    std::cerr << "history " << history->path() << ": " << history->failed()
              << " records not saved; last error: " << history->last_error() << std::endl;
  }
  host->stop_simulators();
  return 0;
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
  run->add_option("--metrics", options->metrics,
                  "Serve Prometheus metrics at http://HOST:PORT/metrics, on that address only "
                  "(default: no metrics)")
      ->type_name("HOST:PORT");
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
