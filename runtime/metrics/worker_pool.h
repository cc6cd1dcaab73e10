#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/annotated_mutex.h"
#include "metrics/metrics_namespace.h"

// A few threads for the listener's slow answers (history reads, downloads):
// the listener's own thread hands them a job and goes back to its sockets,
// so a scrape never waits behind them. The queue is bounded: a job beyond
// it is refused at once, and the caller tells its client to come back.
namespace smd::metrics {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // `threads` at least 1; `queue` jobs may wait beside those running.
  WorkerPool(std::size_t threads, std::size_t queue);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when every thread is busy and the queue is full, or after stop().
  bool try_submit(Job job);
  // Jobs not yet started are dropped; waits for those running to return.
  void stop();

 private:
  void work();

  const std::size_t queue_bound_;
  Mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace smd::metrics
