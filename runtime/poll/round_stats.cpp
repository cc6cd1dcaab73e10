#include "poll/round_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace smd_runtime {

namespace {

constexpr double kFirstEdgeMs = 0.001;
constexpr double kGrowth = 1.02;

std::size_t bucket_of(double ms, std::size_t buckets) {
  if (ms <= kFirstEdgeMs) return 0;
  const double index = std::ceil(std::log(ms / kFirstEdgeMs) / std::log(kGrowth));
  return std::min(static_cast<std::size_t>(index), buckets - 1);
}

double upper_edge_ms(std::size_t bucket) {
  return kFirstEdgeMs * std::pow(kGrowth, static_cast<double>(bucket));
}

}  // namespace

void RoundStats::add_completed(Duration round_time) {
  ++completed_;
  const double ms = std::chrono::duration<double, std::milli>(round_time).count();
  max_ms_ = std::max(max_ms_, ms);
  std::uint32_t& count = histogram_[bucket_of(ms, kBuckets)];
  if (count < UINT32_MAX) ++count;
}

void RoundStats::add_failed() { ++failed_; }

double RoundStats::top_ms() { return upper_edge_ms(kBuckets - 2); }

// Nearest rank: the smallest sample with at least q of the samples at or below it.
double RoundStats::quantile_ms(double q) const {
  if (completed_ == 0) return 0.0;
  const double rank = std::max(1.0, std::ceil(q * static_cast<double>(completed_)));
  double seen = 0;
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    seen += histogram_[bucket];
    if (seen >= rank) {
      return bucket + 1 == kBuckets ? max_ms_ : std::min(upper_edge_ms(bucket), max_ms_);
    }
  }
  return max_ms_;
}

std::string RoundStats::summary(std::uint32_t data_id, Duration elapsed) const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char text[320];
  std::snprintf(text, sizeof text,
                "device %u: %llu rounds completed, %llu failed, %llu timeouts; round time p50 "
                "%.2f ms, p95 %.2f ms, max %.2f ms",
                data_id, static_cast<unsigned long long>(completed_),
                static_cast<unsigned long long>(failed_),
                static_cast<unsigned long long>(timeouts_), quantile_ms(0.50), quantile_ms(0.95),
                max_ms());
  std::string line = text;
  if (rounds() >= 2 && seconds > 0) {
    std::snprintf(text, sizeof text, "; %.2f rounds/s", static_cast<double>(rounds()) / seconds);
    line += text;
  }
  return line;
}

}  // namespace smd_runtime
