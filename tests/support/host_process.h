#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

// A program run as a child without a shell (found on PATH); its stdout and
// stderr go to files in the test's folder (NAME-out.txt, NAME-err.txt).
class ChildProcess {
 public:
  // `in_child` runs in the child just before the program starts (after the
  // redirections): limits, other descriptors, dropped capabilities.
  ChildProcess(const TempFolder& folder, std::vector<std::string> args, const std::string& name,
               const std::function<void()>& in_child = {})
      : out_(folder.file(name + "-out.txt")), err_(folder.file(name + "-err.txt")) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!std::freopen(out_.c_str(), "w", stdout) || !std::freopen(err_.c_str(), "w", stderr)) {
        _exit(126);
      }
      if (in_child) in_child();
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      std::fprintf(stderr, "%s did not start: %s\n", argv[0], std::strerror(errno));
      _exit(127);
    }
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

#ifdef SMD_HOST_EXECUTABLE

inline std::vector<std::string> host_command(std::vector<std::string> args) {
  args.insert(args.begin(), SMD_HOST_EXECUTABLE);
  return args;
}

// smd-host as a child process; its stdout and stderr in host-out.txt and
// host-err.txt of the test's folder.
class HostProcess : public ChildProcess {
 public:
  HostProcess(const TempFolder& folder, std::vector<std::string> args,
              const std::function<void()>& in_child = {})
      : ChildProcess(folder, host_command(std::move(args)), "host", in_child) {}
};

using HostRun = ChildRun;

// Runs smd-host with `args` to the end, in `folder`.
inline HostRun run_host(const TempFolder& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return run_child(folder, host_command(args), "host", bound);
}

#endif
