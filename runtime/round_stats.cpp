/*
 * Keeps every completed round's time as a millisecond sample and works out quantiles, maximum and
 * rate only when asked, so adding a round stays cheap and a summary pays for the sorting.
 */
#include "runtime/round_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace smd_runtime {

void RoundStats::add_completed(Duration round_time) {
  ++completed_;
  round_ms_.push_back(std::chrono::duration<double, std::milli>(round_time).count());
}

void RoundStats::add_failed() { ++failed_; }

// Nearest rank: the smallest sample with at least q of the samples at or below it.
double RoundStats::quantile_ms(double q) const {
  if (round_ms_.empty()) return 0.0;
  // Sorts a copy, so the samples keep their arrival order and the method can stay const.
  std::vector<double> sorted = round_ms_;
  std::sort(sorted.begin(), sorted.end());
  // With 10 samples, q 0.50 gives rank 5, index 4; q 0.95 gives ceil(9.5) = 10, index 9, the
  // largest. The clamps keep q 0 and q above 1 inside the vector.
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

double RoundStats::max_ms() const {
  return round_ms_.empty() ? 0.0 : *std::max_element(round_ms_.begin(), round_ms_.end());
}

std::string RoundStats::summary(std::uint32_t data_id, Duration elapsed) const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Failed rounds count towards the rate too; an elapsed time of zero gives 0 instead of a
  // division by zero.
  const double rate = seconds > 0 ? static_cast<double>(rounds()) / seconds : 0.0;
  char text[320];
  std::snprintf(text, sizeof text,
                "device %u: %llu rounds completed, %llu failed, %llu timeouts; round time p50 "
                "%.2f ms, p95 %.2f ms, max %.2f ms; %.2f rounds/s",
                data_id, static_cast<unsigned long long>(completed_),
                static_cast<unsigned long long>(failed_),
                static_cast<unsigned long long>(timeouts_), quantile_ms(0.50), quantile_ms(0.95),
                max_ms(), rate);
  return text;
}

}  // namespace smd_runtime
