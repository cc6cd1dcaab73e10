/*
 * Sorts rows of a device's history into equal parts of a time span and keeps count, least,
 * greatest and sum per signal in each. A caller first gets an index for each signal name, then
 * adds rows, or sums of rows, whose values stand in that index order. Parts are created when the
 * first row falls into them, so an empty stretch takes no memory. The mean is left to the reader,
 * as sum over count.
 */
#include "status/chart_buckets.h"

#include <algorithm>
#include <cmath>

namespace smd::status {

ChartBuckets::ChartBuckets(std::int64_t since_ms, std::int64_t until_ms, std::size_t buckets)
    : since_ms_(since_ms), until_ms_(std::max(until_ms, since_ms + 1)) {
  // Zero buckets count as one, which keeps the division defined. A span of 10 ms in 4 parts gives
  // (10 + 3) / 4 = 3 ms, so the last part covers just 1 ms.
  const auto parts = static_cast<std::int64_t>(std::max<std::size_t>(buckets, 1));
  // Rounded up, so the parts cover the whole span in no more than `buckets`.
  bucket_ms_ = std::max<std::int64_t>(1, (until_ms_ - since_ms_ + parts - 1) / parts);
}

// Names are appended and not removed, so an index once given stays valid.
std::size_t ChartBuckets::signal_index(const std::string& name) {
  const auto found = std::find(signals_.begin(), signals_.end(), name);
  if (found != signals_.end()) return static_cast<std::size_t>(found - signals_.begin());
  if (signals_.size() >= kMostSignals) return npos;
  signals_.push_back(name);
  return signals_.size() - 1;
}

void ChartBuckets::add(std::int64_t time_ms, const std::vector<double>& values) {
  if (time_ms < since_ms_ || time_ms >= until_ms_) return;
  // With a start of 1000 and parts of 3 ms, time 1007 goes to part 7 / 3 = 2.
  Bucket& bucket = buckets_[(time_ms - since_ms_) / bucket_ms_];
  ++rows_;
  ++bucket.rows;
  // Signals may have been named since this part was made. Values beyond the named signals are
  // ignored.
  if (bucket.signals.size() < signals_.size()) bucket.signals.resize(signals_.size());
  const std::size_t n = std::min(values.size(), bucket.signals.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    // The row is already counted, so a part's rows can exceed a signal's count.
    if (!std::isfinite(v)) continue;
    Stat& stat = bucket.signals[i];
    // The first value sets both ends; compared with the initial zeros, values of 5 to 7 would show
    // a minimum of 0.
    if (stat.count == 0) {
      stat.min = stat.max = v;
    } else {
      stat.min = std::min(stat.min, v);
      stat.max = std::max(stat.max, v);
    }
    stat.sum += v;
    ++stat.count;
  }
}

void ChartBuckets::add_summed(std::int64_t time_ms, std::size_t rows,
                              const std::vector<Stat>& stats) {
  if (time_ms < since_ms_ || time_ms >= until_ms_) return;
  Bucket& bucket = buckets_[(time_ms - since_ms_) / bucket_ms_];
  rows_ += rows;
  bucket.rows += rows;
  if (bucket.signals.size() < signals_.size()) bucket.signals.resize(signals_.size());
  const std::size_t n = std::min(stats.size(), bucket.signals.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Stat& more = stats[i];
    // An empty sum holds zeros for min and max, which would distort the part's range.
    if (more.count == 0) continue;
    Stat& stat = bucket.signals[i];
    if (stat.count == 0) {
      stat.min = more.min;
      stat.max = more.max;
    } else {
      stat.min = std::min(stat.min, more.min);
      stat.max = std::max(stat.max, more.max);
    }
    stat.sum += more.sum;
    stat.count += more.count;
  }
}

}  // namespace smd::status
