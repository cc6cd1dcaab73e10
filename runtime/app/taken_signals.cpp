#include "app/taken_signals.h"

#include <time.h>

namespace smd::app {

namespace {

// Not one a user sends by habit; it only ever ends a wait of our own.
int wake_up_signal() { return SIGRTMIN; }

}  // namespace

TakenSignals::TakenSignals(Wanted wanted) : owner_(pthread_self()) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  if (wanted.reload) sigaddset(&set_, SIGHUP);
  if (wanted.wake) {
    wake_signal_ = wake_up_signal();
    sigaddset(&set_, wake_signal_);
  }
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

TakenSignals::~TakenSignals() {
  // A reload or wake-up that came too late to be taken must not take the
  // default action (a SIGHUP would end the process) once unblocked.
  const timespec now{0, 0};
  while (sigtimedwait(&set_, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

TakenSignals::Taken TakenSignals::wait() const {
  int signal = 0;
  // sigwait fails only for a set it cannot wait on: a stop, rather than a
  // wait that never ends.
  if (sigwait(&set_, &signal) != 0) return Taken::stop;
  if (signal == SIGHUP) return Taken::reload;
  if (wake_signal_ != 0 && signal == wake_signal_) return Taken::wake;
  return Taken::stop;
}

void TakenSignals::wake() const {
  if (wake_signal_ != 0) pthread_kill(owner_, wake_signal_);
}

void TakenSignals::end_at_next_stop_signal() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigdelset(&set_, SIGINT);
  sigdelset(&set_, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace smd::app
