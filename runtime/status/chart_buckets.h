#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "status/status_namespace.h"

// A device's history over a span, thinned for a chart before it leaves the
// host: the span is cut into at most `buckets` parts of equal length, and
// of each signal in each part only its least, mean and greatest value are
// kept. A week of a device polled every 10 ms comes to the same few
// thousand numbers per signal as an hour of one polled every minute, and a
// spike inside a part still shows (as that part's max).
namespace smd::status {

class ChartBuckets {
 public:
  // Parts of the chart a span is cut into at most: about one per pixel of a
  // wide screen.
  static constexpr std::size_t kMostBuckets = 1000;
  // Signals kept per device; a record format has far fewer.
  static constexpr std::size_t kMostSignals = 256;

  // [since_ms, until_ms), in parts of at least one millisecond.
  ChartBuckets(std::int64_t since_ms, std::int64_t until_ms, std::size_t buckets = kMostBuckets);

  // The signal's index in values given to add(); new names are added in
  // the order first seen, up to kMostSignals (nullopt-like: npos beyond).
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t signal_index(const std::string& name);

  // One row: its time and the value of each signal by index (NaN or a
  // missing index: no value). A row outside the span is left out.
  void add(std::int64_t time_ms, const std::vector<double>& values);

  struct Stat {
    std::size_t count = 0;
    double min = 0;
    double max = 0;
    double sum = 0;
  };
  // `rows` rows already summed up (a minute of the history), by signal
  // index as in add(), into the part `time_ms` falls in: the same part
  // their rows would have gone to one by one. Outside the span: left out.
  void add_summed(std::int64_t time_ms, std::size_t rows, const std::vector<Stat>& stats);
  struct Bucket {
    std::size_t rows = 0;
    std::vector<Stat> signals;  // by index; count 0: no value in this part
  };

  std::int64_t since_ms() const { return since_ms_; }
  std::int64_t until_ms() const { return until_ms_; }
  std::int64_t bucket_ms() const { return bucket_ms_; }
  std::size_t rows() const { return rows_; }
  const std::vector<std::string>& signals() const { return signals_; }
  // Parts that have rows, by their index from the span's start.
  const std::map<std::int64_t, Bucket>& buckets() const { return buckets_; }
  std::int64_t bucket_start(std::int64_t index) const { return since_ms_ + index * bucket_ms_; }

 private:
  std::int64_t since_ms_;
  std::int64_t until_ms_;
  std::int64_t bucket_ms_;
  std::size_t rows_ = 0;
  std::vector<std::string> signals_;
  std::map<std::int64_t, Bucket> buckets_;
};

}  // namespace smd::status
