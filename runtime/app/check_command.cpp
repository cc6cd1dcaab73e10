// `smd-host check`: the "does my wiring work" command. Builds the host from
// the config exactly as `run` does, looks at every output `run` would open
// and at the broker, polls one round of every device with libmodbus's frame
// trace on, and gives one verdict per device and per output, with the
// values each device read. It refuses what `run` refuses, with the same
// exit status, and creates nothing.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_phase.h"
#include "app/commands.h"
#include "app/host_assembly.h"
#include "app/taken_signals.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/stop_source.h"
#include "check/cli_checks.h"
#include "check/device_verdicts.h"
#include "check/setup_verdicts.h"
#include "output/console_capture.h"
#include "output/line_writer.h"
#include "output/output_file.h"
#include "poll/serial_line_lock.h"

namespace smd::app {

namespace {

struct CheckOptions {
  std::string config;
  bool no_trace = false;
  bool strict = false;           // every warning fails the check
  bool poll_busy_lines = false;  // poll a line another process holds, next to it
  RunOutputOptions outputs;      // of the run being checked
  std::string log_level = "info";
};

// Each bus's place, and who holds its line when another process does (the
// service, most often): polling next to it would garble both, so such a
// bus is left out unless `poll_busy_lines`, which shares the line instead.
struct BusPlan {
  std::vector<std::string> where;                     // per device
  std::vector<std::optional<std::string>> line_user;  // per device, when left out
  std::vector<bool> skipped;                          // per bus
};

BusPlan plan_buses(AssembledHost& host, const CheckOptions& options) {
  BusPlan plan;
  plan.where.resize(host.devices().size());
  plan.line_user.resize(host.devices().size());
  for (AssembledBus& bus : host.buses()) {
    bus.link->set_frame_trace(!options.no_trace);
    std::optional<std::string> user;
    if (bus.link->serial()) user = serial_line_user(bus.devices.front()->hosted.line.port);
    if (user && options.poll_busy_lines) bus.link->share_line(true);
    plan.skipped.push_back(user && !options.poll_busy_lines);
    for (AssembledDevice* d : bus.devices) {
      const auto index = static_cast<std::size_t>(d - host.devices().data());
      plan.where[index] = bus.link->where();
      if (plan.skipped.back()) plan.line_user[index] = user;
    }
  }
  return plan;
}

// One round of every bus the plan keeps, until each has ended or a stop
// signal came.
void poll_once(AssembledHost& host, const BusPlan& plan, TakenSignals& signals,
               CommandPhase& phase) {
  StopSource stop;
  std::vector<std::unique_ptr<BusLoop>> loops = host.make_loops(1, stop);
  // make_loops() keeps the order of buses().
  for (std::size_t i = plan.skipped.size(); i-- > 0;) {
    if (plan.skipped[i]) loops.erase(loops.begin() + static_cast<std::ptrdiff_t>(i));
  }
  phase = CommandPhase::polling;
  for (auto& loop : loops) loop->start([&signals] { signals.wake(); });
  while (!std::all_of(loops.begin(), loops.end(), [](const auto& loop) { return loop->ended(); })) {
    if (signals.wait() != TakenSignals::Taken::stop) continue;
    stop.request_stop();
    signals.end_at_next_stop_signal();
  }
  for (auto& loop : loops) loop->join();
}

int check_host(const CheckOptions& options, CommandPhase& phase) {
  // Before any thread starts: the writers' and simulators' threads inherit
  // the block, and this thread alone takes the signals.
  TakenSignals signals(TakenSignals::Wanted{false, true});
  std::vector<SetupVerdict> setup;
  std::vector<Verdict> verdicts;
  const std::uint64_t warnings_before = warnings_logged();
  {
    // libmodbus's frame trace and the devices' console text go to standard
    // error, so standard output carries the verdicts alone.
    const StdoutDiversion trace_to_stderr;
    // The devices' console text goes to standard error, whole lines only.
    ConsoleCapture console;
    const std::shared_ptr<LineWriter> console_writer = standard_error_writer();
    if (console_writer) console.attach(console_writer);
    const std::unique_ptr<AssembledHost> host = AssembledHost::assemble(options.config);
    log(LogLevel::info, "check: config " + host->config().path + ": " +
                            std::to_string(host->config().devices.size()) + " device(s), plug-in " +
                            host->config().plugin + " loaded, every device accepted its setting");
    setup = setup_verdicts(options.outputs, host->config());
    const BusPlan plan = plan_buses(*host, options);
    poll_once(*host, plan, signals, phase);
    host->stop_simulators();
    for (std::size_t i = 0; i < host->devices().size(); ++i) {
      const AssembledDevice& d = host->devices()[i];
      verdicts.push_back(plan.line_user[i]
                             ? busy_verdict(d.polled, plan.where[i], *plan.line_user[i])
                             : verdict_of(d.polled, plan.where[i]));
    }
    if (console_writer) console_writer->close(std::chrono::seconds(5));
  }
  return report_verdicts(setup, verdicts, warnings_logged() - warnings_before, options.strict);
}

}  // namespace

void add_check_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check",
      "Check a config and the outputs of a run: load the plug-in, create every device, look at "
      "the history, records, device log, metrics address, web config and broker without "
      "creating anything, poll one round of each device with the frame trace on standard error "
      "and print a verdict for each, with the values each device read");
  check->footer(
      "Exit status: 0 every device completed its round; 1 one did not (its verdict says why); 2 "
      "refused, as run would refuse it (arguments, config, plug-in, device setting, outputs, "
      "metrics address, web config, broker settings). A broker that cannot be reached is a "
      "warning: run "
      "starts and retries it, and so is a device whose serial line another process holds (the "
      "service): it is not polled; with --strict every warning makes the exit status 1.");
  check->add_option("--config", options->config, "JSON config: plug-in, devices, transports")
      ->required()
      ->type_name("FILE");
  check->add_flag("--no-trace", options->no_trace, "Leave libmodbus's frame trace out");
  check->add_flag("--poll-busy-lines", options->poll_busy_lines,
                  "Poll a serial line another process holds (the service) anyway, next to it: "
                  "both then see each other's answers");
  check->add_flag("--strict", options->strict,
                  "Every warning (a broker that refuses the login or cannot be reached, a line "
                  "feature the port lacks, ...) fails the check with exit status 1, for "
                  "provisioning scripts");
  check
      ->add_option("--history", options->outputs.history,
                   "The run's SQLite history database: checked, not created")
      ->type_name("DB")
      ->check(non_empty_path());
  check
      ->add_option("--records", options->outputs.records,
                   "The run's records file: checked, not created")
      ->type_name("FILE")
      ->check(non_empty_path());
  check
      ->add_option("--device-log", options->outputs.device_log,
                   "The run's device log: checked, not created")
      ->type_name("FILE")
      ->check(non_empty_path());
  check
      ->add_option("--metrics", options->outputs.metrics,
                   "The run's metrics address: bound for a moment and let go")
      ->type_name("HOST:PORT");
  check
      ->add_option("--web-config", options->outputs.web_config,
                   "The run's web config of the metrics listener: its keys, files, key file's "
                   "mode and hashes checked, its certificate and key loaded")
      ->type_name("FILE")
      ->check(non_empty_path());
  check->add_flag("--restore", options->outputs.restore,
                  "The run hands each device its newest saved record (needs --history)");
  check
      ->add_option(
          "--log-level", options->log_level,
          "Diagnostics shown on standard error: error, warn, notice, info (default) or debug")
      ->check(CLI::IsMember({"error", "warn", "notice", "info", "debug"}));
  check->callback([options, &exit_status] {
    CommandPhase phase = CommandPhase::preparing;
    try {
      set_log_level(parse_log_level(options->log_level).value_or(LogLevel::info));
      exit_status = check_host(*options, phase);
    } catch (const std::exception& e) {
      log(LogLevel::error, std::string("smd-host check: ") + e.what());
      exit_status = exit_status_of_failure(phase);
    }
  });
}

}  // namespace smd::app
