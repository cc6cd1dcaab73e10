#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Running smd-host as a child process from a test, in a folder of its own.

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "smd-e2e") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for `condition` up to a generous bound; false if it never held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

#ifdef SMD_HOST_EXECUTABLE

// smd-host as a child process; stdout and stderr go to files.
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
      std::freopen(out_.c_str(), "w", stdout);
      std::freopen(err_.c_str(), "w", stderr);
      if (in_child) in_child();
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { kill(pid_, number); }
  // The exit status, or -1 for a signal or a child still running at the bound.
  int wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    eventually(
        [&] {
          int raw = 0;
          if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
          end_signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
          return true;
        },
        bound);
    return status_.value_or(-1);
  }
  // The signal that ended the child, 0 when it exited; once wait() saw it end.
  int end_signal() const { return end_signal_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int end_signal_ = 0;
};

#endif
