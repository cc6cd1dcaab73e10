#pragma once

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/temp_folder.h"

// What a tool other than smd-host (jq, the sqlite3 client, mosquitto_passwd)
// printed, and its exit status.
using ToolRun = ChildRun;

// Runs `args` without a shell, its streams to files in `folder`.
inline ToolRun run_tool(const TempFolder& folder, const std::vector<std::string>& args) {
  return run_child(folder, args, "tool");
}
