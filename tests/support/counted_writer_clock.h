#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "store/writer_clock.h"
#include "support/manual_writer_clock.h"

// A ManualWriterClock that counts the writer's waits on it, so a test can
// tell where the writer's thread is: its second wait begins after its
// first housekeeping pass, with nothing to do.
class CountedWriterClock final : public smd::store::WriterClock {
 public:
  TimePoint now() override { return clock_.now(); }
  bool wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline, const std::function<bool()>& ready) override {
    ++waits_;
    return clock_.wait_until(wake, lock, deadline, ready);
  }
  void advance(std::chrono::nanoseconds step) { clock_.advance(step); }
  int waits() const { return waits_.load(); }

 private:
  ManualWriterClock clock_;
  std::atomic<int> waits_{0};
};
