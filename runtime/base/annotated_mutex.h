#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A mutex and its scoped lock that clang's -Wthread-safety can follow:
// libstdc++'s std::mutex carries no capability attributes, so a field
// marked GUARDED_BY(a std::mutex) would never be checked. With these, a
// read or write of a guarded field without its lock, a call of a REQUIRES
// function from a thread that does not hold it, or a lock taken twice stops
// the clang build. On GCC the attributes are nothing and the types are the
// standard ones underneath, so the plain build's code is what it was.
//
// Waiting on a condition: MutexLock holds a std::unique_lock, so the wait
// is std::condition_variable's own (no condition_variable_any and its
// second mutex). A predicate that reads guarded fields says so with
// REQUIRES on the lambda: `lock.wait(cv, [this]() REQUIRES(mutex_) {...})`;
// the analysis cannot see that the wait calls it with the lock held.

#if defined(__clang__)
#define SMD_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define SMD_THREAD_ANNOTATION(attribute)
#endif

#define CAPABILITY(name) SMD_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY SMD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) SMD_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) SMD_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define REQUIRES(...) SMD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SMD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SMD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SMD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SMD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SMD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define RETURN_CAPABILITY(mutex) SMD_THREAD_ANNOTATION(lock_returned(mutex))
// Only where the analysis cannot follow the locking (say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS SMD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace smd::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds the mutex from construction to destruction; unlock() and lock()
// let go of it for a stretch in between (a callback, a slow call) and take
// it again, and the analysis knows which fields may be touched where.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <typename Predicate>
  void wait(std::condition_variable& condition, Predicate ready) {
    condition.wait(lock_, ready);
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(std::condition_variable& condition,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::condition_variable& condition,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return condition.wait_until(lock_, deadline, ready);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& bound,
                Predicate ready) {
    return condition.wait_for(lock_, bound, ready);
  }

  // For an interface that waits on a std::unique_lock of its own (a clock a
  // test drives); the lock stays held by this object throughout.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace smd::base
