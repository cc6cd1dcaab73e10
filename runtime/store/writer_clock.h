#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "store/store_namespace.h"

// The steady time the history writer keeps its schedule by: when a batch
// of records is due (the commit interval), when housekeeping runs next and
// how long a refused save waits before the next attempt. The wall time the
// rows are dated by is HistoryClock's. A test hands the writer a clock of
// its own, so every run of it makes the same SQLite writes in the same
// order, whatever the machine's speed.
namespace smd::store {

class WriterClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WriterClock() = default;
  virtual TimePoint now() = 0;
  // With `lock` held: waits on `wake` until `ready()` or until `deadline`
  // by this clock; the value of `ready()` at the end. Others wake the
  // waiter through `wake`, under the same mutex.
  virtual bool wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline, const std::function<bool()>& ready) = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<WriterClock> steady_writer_clock();

}  // namespace smd::store
