/*
 * Counts poll rounds and their failures and derives quantiles, a time sum and a summary line from
 * the counts. The bus thread writes through add_completed() and add_failed(), while other threads
 * may read. Each counter is atomic by itself, so a reader can see values from slightly different
 * moments. A round time goes into a fine histogram, which quantile_ms() searches, and into the
 * exported buckets with bounds in seconds.
 */
#include "poll/round_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace smd::poll {

namespace {

// Bucket 0 ends at 0.001 ms and each further edge is 2 % higher, so a quantile read from an edge
// is at most about 2 % too high. A round of 1 ms gives ln(1000) / ln(1.02) = 348.8 and lands in
// bucket 349, whose edge is about 1.003 ms.
constexpr double kFirstEdgeMs = 0.001;
constexpr double kGrowth = 1.02;
constexpr auto kRelaxed = std::memory_order_relaxed;

// The early return keeps zero and negative times away from the logarithm. Times beyond the last
// edge share the last bucket, which has no real upper edge.
std::size_t bucket_of(double ms, std::size_t buckets) {
  if (ms <= kFirstEdgeMs) return 0;
  const double index = std::ceil(std::log(ms / kFirstEdgeMs) / std::log(kGrowth));
  return std::min(static_cast<std::size_t>(index), buckets - 1);
}

double upper_edge_ms(std::size_t bucket) {
  return kFirstEdgeMs * std::pow(kGrowth, static_cast<double>(bucket));
}

}  // namespace

const char* failure_cause_label(FailureCause cause) {
  switch (cause) {
    case FailureCause::timeout:
      return "timeout";
    case FailureCause::exception:
      return "exception";
    case FailureCause::crc:
      return "crc";
    case FailureCause::short_answer:
      return "short";
    case FailureCause::refused:
      return "refused";
    case FailureCause::line:
      break;
  }
  return "line";
}

namespace {

// Atomics cannot be assigned from one another, so each element is loaded and stored.
template <typename T, std::size_t N>
void copy_counts(std::array<std::atomic<T>, N>& to, const std::array<std::atomic<T>, N>& from) {
  for (std::size_t i = 0; i < N; ++i) to[i].store(from[i].load(kRelaxed), kRelaxed);
}

}  // namespace

// Copied field by field, so the copy is no single snapshot if `other` is being written meanwhile.
RoundStats& RoundStats::operator=(const RoundStats& other) {
  if (this == &other) return *this;
  completed_.store(other.completed_.load(kRelaxed), kRelaxed);
  copy_counts(failed_, other.failed_);
  last_failure_.store(other.last_failure_.load(kRelaxed), kRelaxed);
  timeouts_.store(other.timeouts_.load(kRelaxed), kRelaxed);
  busy_answers_.store(other.busy_answers_.load(kRelaxed), kRelaxed);
  retries_.store(other.retries_.load(kRelaxed), kRelaxed);
  max_ms_.store(other.max_ms_.load(kRelaxed), kRelaxed);
  round_time_ns_.store(other.round_time_ns_.load(kRelaxed), kRelaxed);
  copy_counts(histogram_, other.histogram_);
  copy_counts(exported_, other.exported_);
  return *this;
}

// Only the bus thread writes, so a load and a store need no compare-exchange.
void RoundStats::add_completed(Duration round_time) {
  const double ms = std::chrono::duration<double, std::milli>(round_time).count();
  if (ms > max_ms_.load(kRelaxed)) max_ms_.store(ms, kRelaxed);
  std::atomic<std::uint32_t>& count = histogram_[bucket_of(ms, kBuckets)];
  // Stops at the maximum: wrapping to 0 would make the bucket look empty and shift the quantiles.
  if (count.load(kRelaxed) < UINT32_MAX) count.fetch_add(1, kRelaxed);
  const double seconds = ms / 1000.0;
  // Finds the first bound not below the time, so a round exactly on a bound belongs to that
  // bound's bucket. A round above the last bound enters no exported bucket and shows only in the
  // completed count.
  const auto bound = std::lower_bound(kExportedBounds.begin(), kExportedBounds.end(), seconds);
  if (bound != kExportedBounds.end()) {
    exported_[static_cast<std::size_t>(bound - kExportedBounds.begin())].fetch_add(1, kRelaxed);
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(round_time).count();
  // A negative time would turn into a huge unsigned number and spoil the sum, so it adds 0.
  round_time_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), kRelaxed);
  // Counted last: a reader that sees the round sees its time in the buckets.
  completed_.fetch_add(1, std::memory_order_release);
}

void RoundStats::add_failed(FailureCause cause) {
  last_failure_.store(cause, kRelaxed);
  // The cause is the index, so the enum's values must start at 0 and fit the array.
  failed_[static_cast<std::size_t>(cause)].fetch_add(1, kRelaxed);
}

std::uint64_t RoundStats::failed() const {
  std::uint64_t total = 0;
  for (const auto& count : failed_) total += count.load(kRelaxed);
  return total;
}

// The counts are per bucket, not cumulative.
std::array<std::uint64_t, RoundStats::kExportedBounds.size()> RoundStats::exported_buckets() const {
  std::array<std::uint64_t, kExportedBounds.size()> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = exported_[i].load(kRelaxed);
  return counts;
}

double RoundStats::round_time_sum_seconds() const {
  return static_cast<double>(round_time_ns_.load(kRelaxed)) / 1e9;
}

// The last bucket is open-ended, so the highest real edge belongs to the one before it.
double RoundStats::top_ms() { return upper_edge_ms(kBuckets - 2); }

// Nearest rank: the smallest sample with at least q of the samples at or below it.
double RoundStats::quantile_ms(double q) const {
  const std::uint64_t completed = this->completed();
  if (completed == 0) return 0.0;
  // For 10 rounds and q = 0.95 the rank is 9.5 rounded up to 10; the minimum of 1 makes q = 0 find
  // the first filled bucket.
  const double rank = std::max(1.0, std::ceil(q * static_cast<double>(completed)));
  const double max = max_ms();
  double seen = 0;
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    seen += histogram_[bucket].load(kRelaxed);
    // An edge can lie above every sample: a single round of 1 ms would read as 1.003 ms, so the
    // true maximum caps it. The open last bucket gives the maximum itself.
    if (seen >= rank) return bucket + 1 == kBuckets ? max : std::min(upper_edge_ms(bucket), max);
  }
  // Reached when the buckets add up to less than the rank, for example after one has stopped at
  // its maximum.
  return max;
}

std::string RoundStats::summary(std::uint32_t data_id, Duration elapsed) const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char text[320];
  std::snprintf(text, sizeof text, "device %u: %llu rounds completed, %llu failed, %llu timeouts",
                data_id, static_cast<unsigned long long>(completed()),
                static_cast<unsigned long long>(failed()),
                static_cast<unsigned long long>(timeouts()));
  std::string line = text;
  // Round times are of completed rounds: with none there is nothing to say.
  if (completed() > 0) {
    std::snprintf(text, sizeof text, "; round time p50 %.2f ms, p95 %.2f ms, max %.2f ms",
                  quantile_ms(0.50), quantile_ms(0.95), max_ms());
    line += text;
  }
  // A rate needs at least two rounds, and the time check prevents a division by zero.
  if (rounds() >= 2 && seconds > 0) {
    std::snprintf(text, sizeof text, "; %.2f rounds/s", static_cast<double>(rounds()) / seconds);
    line += text;
  }
  return line;
}

}  // namespace smd::poll
