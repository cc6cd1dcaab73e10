// smd-host: a stand-in device host that loads a device plug-in and polls its
// devices over Modbus, with a built-in QV520 simulator and a history reader.
#include <CLI/CLI.hpp>
#include <exception>
#include <string>

#include "app/commands.h"
#include "base/log.h"
#include "base/version.h"

int main(int argc, char** argv) {
  int exit_status = 0;
  try {
    CLI::App app{"smd-host: poll Modbus devices through a device plug-in", "smd-host"};
    app.set_version_flag("--version", std::string("smd-host ") + smd::base::kSmdHostVersion,
                         "Print the version and exit");
    app.require_subcommand(1);
    app.footer(smd::app::kExitStatusHelp);
    smd::app::add_run_command(app, exit_status);
    smd::app::add_simulate_command(app, exit_status);
    smd::app::add_history_command(app, exit_status);
    smd::app::add_read_command(app, exit_status);
    smd::app::add_write_command(app, exit_status);
    smd::app::add_check_command(app, exit_status);
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // --help and --version are reported as parse "errors" with status 0.
      if (e.get_exit_code() == 0) return app.exit(e);
      // Said like every other refusal: by the command it concerns.
      std::string who = "smd-host";
      for (const CLI::App* command : app.get_subcommands([](CLI::App* c) { return c->parsed(); })) {
        who += " " + command->get_name();
      }
      std::string what = e.what();
      // CLI11 takes a misspelt command for a missing one.
      if (who == "smd-host" && argc > 1 && argv[1][0] != '-') {
        what = std::string("unknown command \"") + argv[1] + "\"; the commands are";
        for (const CLI::App* command : app.get_subcommands({})) what += " " + command->get_name();
      }
      smd::base::log(smd::base::LogLevel::error, who + ": " + what + "; see " + who + " --help");
      return 2;
    }
    return exit_status;
  } catch (const std::exception& e) {
    smd::base::log(smd::base::LogLevel::error, std::string("smd-host: ") + e.what());
  } catch (...) {
    smd::base::log(smd::base::LogLevel::error, "smd-host: unexpected failure");
  }
  return 2;
}
