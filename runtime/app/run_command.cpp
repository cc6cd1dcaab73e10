// `smd-host run`: loads the plug-in, creates and configures one device per
// configured device and polls them until the rounds are done or a stop
// signal arrives. Everything that can be refused is checked before any
// output file or database is created.
#include <exception>
#include <memory>
#include <string>

#include "app/command_phase.h"
#include "app/commands.h"
#include "app/host_run.h"
#include "base/errors.h"
#include "base/log.h"
#include "check/cli_checks.h"

namespace smd::app {

namespace {

// The run's parts start in order and stop in the reverse (HostRun); a start-up
// refused half-way takes down what it started the same way.
int run_host(const RunOptions& options, CommandPhase& phase) {
  HostRun run(options);
  return run.run(phase);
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
