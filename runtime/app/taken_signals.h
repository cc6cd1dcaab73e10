#pragma once

#include <pthread.h>
#include <signal.h>

#include "app/app_namespace.h"

// The signals a command takes synchronously, with sigwait() on its main
// thread. They are blocked in the constructing thread before any other
// thread starts, so every thread inherits the block and none but sigwait()
// ever receives them: nothing runs in a signal handler.
namespace smd::app {

class TakenSignals {
 public:
  enum class Taken {
    stop,    // SIGINT or SIGTERM
    reload,  // SIGHUP (only when asked for)
    wake,    // wake() from another thread
  };
  struct Wanted {
    bool reload = false;  // take SIGHUP (its default action ends the process)
    bool wake = false;    // let other threads end a wait() with wake()
  };

  // Call on the main thread before any thread is started.
  explicit TakenSignals(Wanted wanted);
  // Leaves any signal still pending unhandled and restores the mask.
  ~TakenSignals();
  TakenSignals(const TakenSignals&) = delete;
  TakenSignals& operator=(const TakenSignals&) = delete;

  // Waits for the next signal of the set; on the constructing thread only.
  Taken wait() const;
  // Ends the constructing thread's wait() (or the next one); any thread may
  // call it, also when that thread is not waiting yet.
  void wake() const;
  // A stop is under way: from now on SIGINT and SIGTERM have their default
  // action again, so a second one ends a process whose stop is stuck.
  void end_at_next_stop_signal();

 private:
  sigset_t set_{};
  sigset_t previous_{};
  pthread_t owner_;
  int wake_signal_ = 0;
};

}  // namespace smd::app
