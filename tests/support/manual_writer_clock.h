#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "store/writer_clock.h"

// A writer clock that moves only when the test says: the history writer's
// commits, housekeeping and retries happen at the same points of a test
// in every run, so the sequence of SQLite writes is the same each time.
//
// advance() wakes every waiter; a waiter also looks at the time again
// every few real milliseconds, since the wake-up is sent without the
// waiter's mutex and could fall between its check and its wait.
class ManualWriterClock final : public smd::store::WriterClock {
 public:
  TimePoint now() override { return TimePoint(std::chrono::nanoseconds(nanoseconds_.load())); }

  void advance(std::chrono::nanoseconds step) {
    nanoseconds_ += step.count();
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    for (std::condition_variable* waiter : waiters_) waiter->notify_all();
  }

  bool wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline, const std::function<bool()>& ready) override {
    {
      std::lock_guard<std::mutex> registered(waiters_mutex_);
      waiters_.insert(&wake);
    }
    bool result = ready();
    while (!result && now() < deadline) {
      wake.wait_for(lock, std::chrono::milliseconds(2));
      result = ready();
    }
    std::lock_guard<std::mutex> registered(waiters_mutex_);
    waiters_.erase(&wake);
    return result;
  }

 private:
  std::atomic<std::int64_t> nanoseconds_{1};
  std::mutex waiters_mutex_;
  std::multiset<std::condition_variable*> waiters_;
};
