#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/app_namespace.h"
#include "base/errors.h"

namespace smd::app {

// While alive, whatever is written to standard output (libmodbus's frame
// trace, the devices' console text) goes to standard error, so standard
// output carries the command's own results alone.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      throw TransportError("cannot send the frame trace to standard error");
    }
  }
  ~StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace smd::app
