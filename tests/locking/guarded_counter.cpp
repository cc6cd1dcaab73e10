// Built with clang's -Wthread-safety: the plain form builds, and each
// SMD_PROBE_* form, which touches the guarded field in a way the analysis
// must refuse, stops the build. Never linked into anything.
#include <condition_variable>

#include "base/annotated_mutex.h"

namespace smd::base {

class GuardedCounter {
 public:
  void add() {
    const MutexLock lock(mutex_);
    bump();
  }
  int wait_for_first() {
    MutexLock lock(mutex_);
    lock.wait(changed_, [this]() REQUIRES(mutex_) { return count_ > 0; });
    const int seen = count_;
    lock.unlock();
#if defined(SMD_PROBE_READ_AFTER_UNLOCK)
    return count_;
#endif
    lock.lock();
    return seen + count_;
  }
  int read() const {
#if defined(SMD_PROBE_READ_UNLOCKED)
    return count_;
#else
    const MutexLock lock(mutex_);
    return count_;
#endif
  }
  void add_unlocked() {
#if defined(SMD_PROBE_CALL_UNLOCKED)
    bump();
#endif
  }
  void add_twice() {
    const MutexLock lock(mutex_);
#if defined(SMD_PROBE_LOCK_TWICE)
    const MutexLock again(mutex_);
#endif
    bump();
  }
  int wait_unannotated() {
    MutexLock lock(mutex_);
#if defined(SMD_PROBE_PREDICATE_UNANNOTATED)
    lock.wait(changed_, [this] { return count_ > 0; });
#endif
    return count_;
  }

 private:
  void bump() REQUIRES(mutex_) {
    ++count_;
    changed_.notify_all();
  }

  mutable Mutex mutex_;
  std::condition_variable changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

// Instantiated, so every member is compiled.
int use_guarded_counter() {
  GuardedCounter counter;
  counter.add();
  counter.add_unlocked();
  counter.add_twice();
  return counter.read() + counter.wait_for_first() + counter.wait_unannotated();
}

}  // namespace smd::base
