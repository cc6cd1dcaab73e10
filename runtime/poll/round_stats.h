#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "poll/poll_namespace.h"

// What one device's poll rounds cost, for the summary printed at the end and
// for the metrics scraped while polling goes on. Round times go into a fixed
// histogram, so a device polled for weeks uses the same memory as one polled
// for a minute. One bus thread writes; any thread may read at any time (every
// field is a relaxed atomic, so a reader sees each count whole, and counts
// taken together may be one round apart).
namespace smd::poll {

// Why a round failed, as far as the host can tell.
enum class FailureCause {
  timeout,       // no answer within the timeout, retries included
  exception,     // the slave answered with a Modbus exception
  crc,           // the answer's checksum was wrong
  short_answer,  // a well-framed answer that did not carry what was asked for
  refused,       // the device refused an answer, or ended the round without a record
  line,          // the serial port or TCP connection could not be opened or failed
};
constexpr std::size_t kFailureCauses = 6;

// "timeout", "exception", "crc", "short", "refused", "line": metric labels.
const char* failure_cause_label(FailureCause cause);

class RoundStats {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Upper bounds in seconds of the round-time buckets exported as a
  // Prometheus histogram: from sub-millisecond TCP rounds to timeouts.
  static constexpr std::array<double, 14> kExportedBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  RoundStats() = default;
  // Copies and resets only while no bus thread writes (before polling, or
  // between two runs of a benchmark).
  RoundStats(const RoundStats& other) { *this = other; }
  RoundStats& operator=(const RoundStats& other);
  void reset() { *this = RoundStats(); }

  void add_completed(Duration round_time);
  void add_failed(FailureCause cause);
  void add_timeouts(int count) { add(timeouts_, count); }
  void add_retries(int count) { add(retries_, count); }
  void add_busy_answers(int count) { add(busy_answers_, count); }

  std::uint64_t completed() const { return completed_.load(std::memory_order_relaxed); }
  std::uint64_t failed() const;
  std::uint64_t failed(FailureCause cause) const {
    return failed_[static_cast<std::size_t>(cause)].load(std::memory_order_relaxed);
  }
  std::uint64_t timeouts() const { return timeouts_.load(std::memory_order_relaxed); }
  std::uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }
  // "Slave device busy" answers; each was asked again after a pause.
  std::uint64_t busy_answers() const { return busy_answers_.load(std::memory_order_relaxed); }
  std::uint64_t rounds() const { return completed() + failed(); }
  // The cause of the latest failed round; meaningful once failed() > 0.
  FailureCause last_failure() const { return last_failure_.load(std::memory_order_relaxed); }

  // Round time quantile of the completed rounds in milliseconds (0 if none),
  // within 2% of the exact sample: the upper edge of its histogram bucket,
  // never more than the longest round.
  double quantile_ms(double q) const;
  double max_ms() const { return max_ms_.load(std::memory_order_relaxed); }

  // Completed rounds at or under each of kExportedBounds (not cumulative),
  // and the sum of all completed round times in seconds.
  std::array<std::uint64_t, kExportedBounds.size()> exported_buckets() const;
  double round_time_sum_seconds() const;

  // "device 7: 10 rounds completed, 0 failed, 0 timeouts; round time p50 12.1 ms,
  //  p95 13.0 ms, max 15.2 ms; 4.98 rounds/s". The rate is rounds / elapsed,
  // `elapsed` the time the rounds took, each with its interval (see
  // PolledDevice::elapsed). It needs two rounds at least: over one it would
  // only be the inverse of that round's time.
  std::string summary(std::uint32_t data_id, Duration elapsed) const;

  // Buckets grow by 2% from 1 us; the last one takes everything above its
  // lower edge, 1.02^1098 us = 46 minutes (top_ms()), and a quantile that
  // falls into it is the longest round.
  static constexpr std::size_t kBuckets = 1100;
  static double top_ms();

 private:
  template <typename Counter>
  static void add(Counter& counter, int count) {
    if (count > 0) counter.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> completed_{0};
  std::array<std::atomic<std::uint64_t>, kFailureCauses> failed_{};
  std::atomic<FailureCause> last_failure_{FailureCause::timeout};
  std::atomic<std::uint64_t> timeouts_{0};
  std::atomic<std::uint64_t> retries_{0};
  std::atomic<std::uint64_t> busy_answers_{0};
  std::atomic<double> max_ms_{0.0};
  std::atomic<std::uint64_t> round_time_ns_{0};
  std::array<std::atomic<std::uint32_t>, kBuckets> histogram_{};
  std::array<std::atomic<std::uint64_t>, kExportedBounds.size()> exported_{};
};

}  // namespace smd::poll
