/*
 * Turns SIGINT and SIGTERM into one process-wide flag that other code reads through flag(). A
 * signal that arrives while every thread blocks it stays pending until accept_in_this_thread()
 * unblocks it.
 */
#include "poll/stop_signal.h"

#include <pthread.h>
#include <signal.h>

namespace smd_runtime {

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_stop_signal(int) { stop_requested.store(true); }

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopSignal::install_and_block() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND works per signal: a SIGTERM after a SIGINT still only sets the flag. SA_RESTART
  // resumes many interrupted calls, but poll() returns EINTR regardless.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignal::accept_in_this_thread() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

const std::atomic<bool>& StopSignal::flag() { return stop_requested; }

}  // namespace smd_runtime
