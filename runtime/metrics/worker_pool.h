#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads for the listener's slow answers (history reads, downloads):
// the listener's own thread hands them a job and goes back to its sockets,
// so a scrape never waits behind them. The queue is bounded: a job beyond
// it is refused at once, and the caller tells its client to come back.
namespace smd_runtime {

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
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace smd_runtime
