#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

// What one device's poll rounds cost, for the summary printed at the end.
// Round times go into a fixed histogram, so a device polled for weeks uses
// the same memory as one polled for a minute.
namespace smd_runtime {

class RoundStats {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void add_completed(Duration round_time);
  void add_failed();
  void add_timeouts(int count) { timeouts_ += static_cast<std::uint64_t>(count); }

  std::uint64_t completed() const { return completed_; }
  std::uint64_t failed() const { return failed_; }
  std::uint64_t timeouts() const { return timeouts_; }
  std::uint64_t rounds() const { return completed_ + failed_; }

  // Round time quantile of the completed rounds in milliseconds (0 if none),
  // within 2% of the exact sample: the upper edge of its histogram bucket,
  // never more than the longest round.
  double quantile_ms(double q) const;
  double max_ms() const { return max_ms_; }

  // "device 7: 10 rounds completed, 0 failed, 0 timeouts; round time p50 12.1 ms,
  //  p95 13.0 ms, max 15.2 ms; 4.98 rounds/s". The rate needs two rounds at
  // least: over one it would only be the inverse of that round's time.
  std::string summary(std::uint32_t data_id, Duration elapsed) const;

  // Buckets grow by 2% from 1 us; the last one takes everything above its
  // lower edge, 1.02^1098 us = 46 minutes (top_ms()), and a quantile that
  // falls into it is the longest round.
  static constexpr std::size_t kBuckets = 1100;
  static double top_ms();

 private:
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t timeouts_ = 0;
  double max_ms_ = 0.0;
  std::array<std::uint32_t, kBuckets> histogram_{};
};

}  // namespace smd_runtime
