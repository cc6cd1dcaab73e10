#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What one device's poll rounds cost, for the summary printed at the end.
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

  // Round time quantile of the completed rounds in milliseconds (0 if none).
  double quantile_ms(double q) const;
  double max_ms() const;

  // "device 7: 10 rounds completed, 0 failed, 0 timeouts; round time p50 12.1 ms,
  //  p95 13.0 ms, max 15.2 ms; 4.98 rounds/s"
  std::string summary(std::uint32_t data_id, Duration elapsed) const;

 private:
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t timeouts_ = 0;
  std::vector<double> round_ms_;
};

}  // namespace smd_runtime
