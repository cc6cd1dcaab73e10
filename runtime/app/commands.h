#pragma once

#include <CLI/CLI.hpp>

#include "app/app_namespace.h"

// Subcommands of smd-host. Each registers itself on the application; when it
// runs, it stores the process exit status in `exit_status` (0 success, 1 a
// runtime failure, 2 bad input: config, plug-in, arguments).
namespace smd::app {

// The --help footer of smd-host and of each command.
constexpr const char* kExitStatusHelp =
    "Exit status: 0 done (also when stopped by SIGINT or SIGTERM); 1 a failure while running "
    "(a device that completed no round, an output that failed); 2 refused before starting "
    "(arguments, config, plug-in, device setting, outputs, metrics address, web config).";

void add_run_command(CLI::App& app, int& exit_status);
void add_simulate_command(CLI::App& app, int& exit_status);
void add_history_command(CLI::App& app, int& exit_status);
void add_read_command(CLI::App& app, int& exit_status);
void add_write_command(CLI::App& app, int& exit_status);
void add_check_command(CLI::App& app, int& exit_status);

}  // namespace smd::app
