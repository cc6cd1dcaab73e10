#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_paths.h"

extern char** environ;

// Variables a child gets on top of (or taken from) the test's environment:
// a value sets one, nullopt removes it.
using ChildEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A program run as a child without a shell (found on PATH); its stdout and
// stderr go to files in the test's folder (NAME-out.txt, NAME-err.txt).
//
// The test process has threads (brokers, peers, gtest's own), so nothing
// between fork and exec may take a lock or allocate: the files, the argument
// and environment arrays and the program's path are all made here first,
// and the child is started with posix_spawn. Only an `in_child` step forks,
// and runs nothing but itself, dup2 and execve in the child.
class ChildProcess {
 public:
  // `in_child` runs in the child just before the program starts (after the
  // redirections). It must make async-signal-safe calls only (setrlimit,
  // close, ...): no allocation, no setenv. Variables go in `environment`.
  ChildProcess(const TempFolder& folder, std::vector<std::string> args, const std::string& name,
               const std::function<void()>& in_child = {})
      : ChildProcess(folder, std::move(args), name, ChildEnvironment{}, in_child) {}
  ChildProcess(const TempFolder& folder, std::vector<std::string> args, const std::string& name,
               const ChildEnvironment& environment, const std::function<void()>& in_child = {})
      : out_(folder.file(name + "-out.txt")), err_(folder.file(name + "-err.txt")) {
    // The same inode when the file is there already: a test may have made
    // it to name it in the environment (JOURNAL_STREAM).
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
      if (out >= 0) ::close(out);
      if (err >= 0) ::close(err);
      status_ = 126;
      return;
    }
    const std::string program = program_path(args.empty() ? std::string() : args[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment_with(environment);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // No stdio here (not even a flush): another thread may hold a stream's
    // lock, and the child's output goes to files of its own.
    int failure = 0;
    if (in_child) {
      pid_ = fork();
      if (pid_ == 0) {
        if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) _exit(126);
        in_child();
        // With no variables given, the environment as `in_child` left it.
        ::execve(program.c_str(), argv.data(), environment.empty() ? environ : envp.data());
        static const char message[] = "the program did not start (execve failed)\n";
        const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        _exit(127);
      }
      if (pid_ < 0) failure = errno;
    } else {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
      failure = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      if (failure != 0) pid_ = -1;
    }
    if (failure != 0) {
      // As a shell reports a program it cannot start.
      const std::string message = args.at(0) + " did not start: " + std::strerror(failure) + "\n";
      const ssize_t ignored = ::write(err, message.data(), message.size());
      (void)ignored;
      status_ = 127;
    }
    ::close(out);
    ::close(err);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_ && !end_signal_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { kill(pid_, number); }
  // The exit status, or -1 for a signal or a child still running at the bound.
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    eventually(
        [&] {
          if (status_ || end_signal_) return true;
          int raw = 0;
          if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
          if (WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
          if (WIFSIGNALED(raw)) end_signal_ = WTERMSIG(raw);
          return true;
        },
        bound);
    return status_.value_or(-1);
  }
  // SIGTERM, then the exit status as wait() gives it.
  int stop(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    signal(SIGTERM);
    return wait(bound);
  }
  // The signal that ended the child, 0 when it exited; once wait() saw it end.
  int end_signal() const { return end_signal_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // The next whole line of stderr after the ones this call returned before,
  // waiting for it up to `bound`; empty when none came.
  std::string next_err_line(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::string line;
    eventually(
        [&] {
          const std::string text = err();
          const std::size_t end = text.find('\n', err_read_);
          if (end == std::string::npos) return false;
          line = text.substr(err_read_, end - err_read_);
          err_read_ = end + 1;
          return true;
        },
        bound);
    return line;
  }

 private:
  // `name` as execvp would find it on PATH, looked up here and not in the
  // child; a name not found is left as it is, for posix_spawn to refuse.
  static std::string program_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
      const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    return name;
  }
  // The test's environment with `changes` made to it.
  static std::vector<std::string> environment_with(const ChildEnvironment& changes) {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      const std::string key = entry.substr(0, entry.find('='));
      bool changed = false;
      for (const auto& change : changes) changed = changed || change.first == key;
      if (!changed) variables.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
      if (value) variables.push_back(key + "=" + *value);
    }
    return variables;
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int end_signal_ = 0;
  std::size_t err_read_ = 0;
};

// What a finished child left: its exit status (-1 for a signal or a run
// still going at the bound) and its two streams.
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `args` to the end, in `folder`.
inline ChildRun run_child(const TempFolder& folder, const std::vector<std::string>& args,
                          const std::string& name,
                          std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  ChildProcess child(folder, args, name);
  ChildRun run;
  run.status = child.wait(bound);
  run.out = child.out();
  run.err = child.err();
  return run;
}

inline std::vector<std::string> host_command(std::vector<std::string> args) {
  args.insert(args.begin(), test_paths::host_executable());
  return args;
}

// smd-host as a child process; its stdout and stderr in host-out.txt and
// host-err.txt of the test's folder.
class HostProcess : public ChildProcess {
 public:
  HostProcess(const TempFolder& folder, std::vector<std::string> args,
              const std::function<void()>& in_child = {})
      : ChildProcess(folder, host_command(std::move(args)), "host", in_child) {}
  HostProcess(const TempFolder& folder, std::vector<std::string> args,
              const ChildEnvironment& environment, const std::function<void()>& in_child = {})
      : ChildProcess(folder, host_command(std::move(args)), "host", environment, in_child) {}
};

using HostRun = ChildRun;

// Runs smd-host with `args` to the end, in `folder`.
inline HostRun run_host(const TempFolder& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return run_child(folder, host_command(args), "host", bound);
}
