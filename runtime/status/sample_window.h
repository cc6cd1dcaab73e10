#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "status/status_namespace.h"

// The recent values of one device's signals, for the status page's plots:
// at most `capacity` points over `span`, one per span / capacity at most,
// so a device polled every 10 ms for a month holds the same few kilobytes
// as one polled every minute. Not thread-safe: DeviceStatus guards it.
namespace smd::status {

struct WindowOptions {
  std::chrono::milliseconds span = std::chrono::hours(1);
  std::size_t capacity = 720;  // a point every 5 s over the hour
};

class SampleWindow {
 public:
  SampleWindow(std::size_t signals, WindowOptions options);

  // A sample of every signal at `time_ms` (ms since 1970 UTC). Kept when it
  // is at least span / capacity later than the newest point kept; a sample
  // older than that point is dropped.
  void add(std::int64_t time_ms, const std::vector<float>& values);

  struct Points {
    std::vector<std::int64_t> times;
    std::vector<std::vector<float>> values;  // per signal, one per time
  };
  // The points newer than `since_ms` and within the span before `now_ms`, oldest first.
  Points since(std::int64_t since_ms, std::int64_t now_ms) const;

  std::size_t size() const { return times_.size(); }
  std::size_t signals() const { return signals_; }

 private:
  std::size_t signals_;
  WindowOptions options_;
  std::int64_t spacing_ms_;
  // A ring of up to capacity points; `oldest_` is where it starts once full.
  std::vector<std::int64_t> times_;
  std::vector<float> values_;  // signals_ per point
  std::size_t oldest_ = 0;
};

}  // namespace smd::status
