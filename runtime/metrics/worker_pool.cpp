#include "metrics/worker_pool.h"

#include <algorithm>

namespace smd::metrics {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue) : queue_bound_(queue) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::try_submit(Job job) {
  {
    MutexLock lock(mutex_);
    // An idle thread takes the job at once; otherwise it waits in the queue.
    const std::size_t waiting_room = queue_bound_ + idle_;
    if (stopping_ || queue_.size() >= waiting_room) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::stop() {
  std::deque<Job> dropped;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Destroyed here, outside the lock: a job's captures may take locks of their own.
  dropped.clear();
}

void WorkerPool::work() {
  MutexLock lock(mutex_);
  while (true) {
    ++idle_;
    lock.wait(ready_, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace smd::metrics
