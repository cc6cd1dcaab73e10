#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_folder.h"

extern char** environ;

// A Modbus slave of another make for RTU frames over TCP: pymodbus's TCP
// server with its RTU framer (tests/support/rtu_over_tcp_peer.py; its usage
// line says what `args` take), as a child process. It serves until its
// standard input closes; its port is the one it prints.
class PymodbusPeer {
 public:
  explicit PymodbusPeer(std::vector<std::string> args)
      : PymodbusPeer("rtu_over_tcp_peer.py", std::move(args)) {}
  // Another peer script of tests/support (modbus_tcp_peer.py: plain Modbus TCP).
  PymodbusPeer(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/python3", std::string(SMD_SOURCE_DIR) + "/tests/support/" + script});
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn: nothing that allocates runs between fork and exec in this
    // threaded process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::fflush(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~PymodbusPeer() {
    ::close(stdin_);
    // A peer that never started has no pid: kill(-1) would signal every
    // process this user may signal.
    if (pid_ <= 0) return;
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                    std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  PymodbusPeer(const PymodbusPeer&) = delete;
  PymodbusPeer& operator=(const PymodbusPeer&) = delete;

  int port() const { return port_; }  // 0 if it did not start

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};
