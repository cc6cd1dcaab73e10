#pragma once

#include <atomic>

// SIGINT and SIGTERM ask the poll loops to stop after the request in flight.
// The handler only sets a lock-free flag; a second signal gets the default
// action, so a stuck process can still be interrupted.
namespace smd_runtime {

class StopSignal {
 public:
  // Installs the handlers and blocks both signals in the calling thread, so
  // threads started afterwards inherit the block and the signals reach only
  // the thread that calls accept_in_this_thread().
  static void install_and_block();
  static void accept_in_this_thread();
  static const std::atomic<bool>& flag();
};

}  // namespace smd_runtime
