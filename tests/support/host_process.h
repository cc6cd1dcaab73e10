#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

#ifdef SMD_HOST_EXECUTABLE

// smd-host as a child process, started without a shell; its stdout and
// stderr go to files in the test's folder (host-out.txt, host-err.txt).
class HostProcess {
 public:
  // `in_child` runs in the child just before smd-host starts (after the
  // redirections): limits, other descriptors, dropped capabilities.
  HostProcess(const TempFolder& folder, std::vector<std::string> args,
              const std::function<void()>& in_child = {})
      : out_(folder.file("host-out.txt")), err_(folder.file("host-err.txt")) {
    args.insert(args.begin(), SMD_HOST_EXECUTABLE);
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
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~HostProcess() {
    if (pid_ > 0 && !status_ && !end_signal_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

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

// What a finished smd-host run left: its exit status (-1 for a signal or a
// run still going at the bound) and its two streams.
struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs smd-host with `args` to the end, in `folder`.
inline HostRun run_host(const TempFolder& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  HostProcess host(folder, args);
  HostRun run;
  run.status = host.wait(bound);
  run.out = host.out();
  run.err = host.err();
  return run;
}

#endif
