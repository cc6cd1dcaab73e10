// `smd-host check`: the "does my wiring work" command. Builds the host from
// the config exactly as `run` does, looks at every output `run` would open
// and at the broker, polls one round of every device with libmodbus's frame
// trace on, and gives one verdict per device and per output, with the
// values each device read. It refuses what `run` refuses, with the same
// exit status, and creates nothing.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli_checks.h"
#include "app/command_phase.h"
#include "app/commands.h"
#include "app/host_assembly.h"
#include "app/setup_verdicts.h"
#include "app/stdout_to_stderr.h"
#include "app/taken_signals.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/stop_source.h"
#include "device/device_controller.h"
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

std::string failure_verdict(FailureCause cause) {
  switch (cause) {
    case FailureCause::timeout:
      return "no answer";
    case FailureCause::exception:
      return "exception";
    case FailureCause::crc:
      return "CRC errors";
    case FailureCause::short_answer:
      return "short answer";
    case FailureCause::refused:
      return "refused by the device";
    case FailureCause::line:
      break;
  }
  return "line failure";
}

struct Verdict {
  std::string device;
  bool ok = false;
  bool busy = false;  // not polled: another process holds its line
  std::string text;
  std::vector<std::string> details;  // lines below the verdict
};

std::string describe(const AssembledDevice& d, const std::string& where) {
  const DeviceConfig& c = *d.polled.config;
  return "device " + std::to_string(c.data_id) + " (" + c.where + ", " + where + ", slave " +
         std::to_string(c.transport.slave) + ")";
}

std::string mode_line(const DeviceMode& mode) {
  std::string line = "  mode: b_mode " + std::to_string(mode.b_mode);
  if (!mode.b_mode_given) line += " (no appSetting.b_mode: the device's own)";
  if (mode.threshold_table()) {
    return line + ", threshold table on (" + std::to_string(mode.threshold_entries) +
           " signal(s) in thresholdSetting)";
  }
  line += ", threshold table off";
  if (mode.threshold_entries > 0) {
    line += " (only b_mode " + std::to_string(kThresholdTableMode) +
            " keeps one: thresholdSetting is ignored)";
  }
  return line;
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The round's values as the device decoded them, to be held against its
// own display: the single readings in a short line, then the record line
// as `run` writes it.
std::vector<std::string> value_lines(const PublishedRecord& record) {
  std::vector<std::string> lines;
  if (record.format != nullptr) {
    std::string line = "  values at " + record.time + ":";
    std::size_t at = 0;
    bool first = true;
    for (const RecordField& field : record.format->fields) {
      if (field.count == 1 && at < record.values.size()) {
        line += std::string(first ? " " : ", ") + field.name + " " + number_text(record.values[at]);
        first = false;
      }
      at += field.count;
    }
    lines.push_back(line);
  }
  lines.push_back("  record: " + record.json());
  return lines;
}

Verdict verdict_of(const AssembledDevice& d, const std::string& where) {
  const RoundStats& stats = d.polled.stats;
  Verdict v;
  v.device = describe(d, where);
  v.details.push_back(mode_line(d.polled.config->mode));
  if (stats.completed() > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "ok (round %.1f ms", stats.max_ms());
    v.ok = true;
    v.text = text;
    if (stats.retries() > 0) v.text += ", " + std::to_string(stats.retries()) + " retried";
    v.text += ")";
    // With one round asked for, the round's record is still the controller's.
    if (const std::optional<RecordArrival>& record = d.polled.controller->round_record()) {
      for (std::string& line : value_lines(decode_arrival(*record))) {
        v.details.push_back(std::move(line));
      }
    }
  } else if (stats.failed() > 0) {
    v.text = failure_verdict(stats.last_failure());
    if (!d.polled.last_error.empty()) v.text += ": " + d.polled.last_error;
  } else {
    v.text = "not polled (stopped before its round)";
  }
  return v;
}

Verdict busy_verdict(const AssembledDevice& d, const std::string& where, const std::string& user) {
  Verdict v;
  v.device = describe(d, where);
  v.busy = true;
  v.text = "warning: line in use by " + user +
           ", not polled (--poll-busy-lines polls it anyway, next to that process)";
  return v;
}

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

// Prints the verdicts and gives the exit status. `warnings`: those logged
// while checking.
int report(const std::vector<SetupVerdict>& setup, const std::vector<Verdict>& verdicts,
           std::uint64_t warnings, bool strict) {
  std::vector<std::string> refused;
  for (const SetupVerdict& v : setup) {
    std::cout << line_of(v) << "\n";
    if (v.verdict.level == OutputVerdict::Level::refused) refused.push_back(v.subject);
    if (v.verdict.level == OutputVerdict::Level::warning) ++warnings;
  }
  std::size_t ok = 0, busy = 0;
  for (const Verdict& v : verdicts) {
    std::cout << v.device << ": " << v.text << "\n";
    for (const std::string& line : v.details) std::cout << line << "\n";
    if (v.ok) ++ok;
    if (v.busy) ++busy;
  }
  warnings += busy;
  std::cout << "check: " << ok << " of " << verdicts.size() << " devices completed their round";
  if (busy > 0) std::cout << ", " << busy << " not polled (their line is in use)";
  std::cout << std::endl;
  if (!refused.empty()) {
    std::string list;
    for (const std::string& subject : refused) list += (list.empty() ? "" : ", ") + subject;
    std::cout << "check: run would refuse to start (exit status 2): " << list << std::endl;
    return kExitRefused;
  }
  // A line the service holds is not this check's to poll: a warning.
  if (ok + busy != verdicts.size()) return kExitFailed;
  if (strict && warnings > 0) {
    std::cout << "check: --strict: " << warnings
              << " warning(s), above or on standard error, count as failures" << std::endl;
    return kExitFailed;
  }
  return kExitDone;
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
      verdicts.push_back(plan.line_user[i] ? busy_verdict(d, plan.where[i], *plan.line_user[i])
                                           : verdict_of(d, plan.where[i]));
    }
    if (console_writer) console_writer->close(std::chrono::seconds(5));
  }
  return report(setup, verdicts, warnings_logged() - warnings_before, options.strict);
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
