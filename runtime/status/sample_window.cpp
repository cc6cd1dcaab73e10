/*
 * Keeps evenly thinned samples of a device's signals in a ring of fixed capacity. Times and values
 * lie in two parallel arrays, where point p has its values from p * signals on. They grow until
 * full, then the oldest point is overwritten.
 */
#include "status/sample_window.h"

#include <algorithm>

namespace smd::status {

// An hour over 720 points gives 3600000 / 720 = 5000 ms; capacity 0 keeps nothing and must not
// reach the division.
SampleWindow::SampleWindow(std::size_t signals, WindowOptions options)
    : signals_(signals),
      options_(options),
      spacing_ms_(options.capacity == 0
                      ? options.span.count()
                      : options.span.count() / static_cast<std::int64_t>(options.capacity)) {}

void SampleWindow::add(std::int64_t time_ms, const std::vector<float>& values) {
  if (options_.capacity == 0 || values.size() != signals_) return;
  if (!times_.empty()) {
    // While filling, `oldest_` is 0 and this is the last element; in a full ring of 5 starting at
    // 2 it is (2 + 5 - 1) % 5 = 1.
    const std::size_t newest = (oldest_ + times_.size() - 1) % times_.size();
    if (time_ms < times_[newest] + spacing_ms_) return;
  }
  if (times_.size() < options_.capacity) {
    times_.push_back(time_ms);
    values_.insert(values_.end(), values.begin(), values.end());
    return;
  }
  times_[oldest_] = time_ms;
  std::copy(values.begin(), values.end(),
            values_.begin() + static_cast<std::ptrdiff_t>(oldest_ * signals_));
  oldest_ = (oldest_ + 1) % times_.size();
}

SampleWindow::Points SampleWindow::since(std::int64_t since_ms, std::int64_t now_ms) const {
  Points points;
  points.values.resize(signals_);
  // The later bound wins, and a point exactly on it is left out.
  const std::int64_t after = std::max(since_ms, now_ms - options_.span.count());
  for (std::size_t i = 0; i < times_.size(); ++i) {
    const std::size_t at = (oldest_ + i) % times_.size();
    if (times_[at] <= after) continue;
    points.times.push_back(times_[at]);
    for (std::size_t s = 0; s < signals_; ++s)
      points.values[s].push_back(values_[at * signals_ + s]);
  }
  return points;
}

}  // namespace smd::status
