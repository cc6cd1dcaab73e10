#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_folder.h"

// What a tool other than smd-host (jq, the sqlite3 client) printed, and its
// exit status (-1 when it did not run to an exit).
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs `args` without a shell, its streams to files in `folder`.
inline ToolRun run_tool(const TempFolder& folder, std::vector<std::string> args) {
  const std::string out = folder.file("tool-out.txt");
  const std::string err = folder.file("tool-err.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (spawned != 0) {
    run.err = args[0] + " did not start: " + std::strerror(spawned);
    return run;
  }
  int raw = 0;
  if (waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}
