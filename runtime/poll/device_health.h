#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "poll/poll_namespace.h"
#include "poll/round_stats.h"

// What a device's rounds tell an operator, said once instead of every
// round. The first failed round of a spell of faults is said at once, as a
// warning; while faults go on, a summary once a minute at notice level
// ("device 21: 14 of 300 rounds failed in the last minute: timeout 9,
// exception 5"), and a minute without a failure ends the spell. The device
// going offline is a warning with its cause, its return a notice with how
// long it was away; no summary is said while it is offline, since every
// round fails then. One bus thread calls it; it reads no clock of its own.
namespace smd::poll {

class DeviceHealth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSummaryInterval = std::chrono::minutes(1);

  explicit DeviceHealth(std::uint32_t data_id, Clock::duration summary_interval = kSummaryInterval);

  // Each returns the events to report, in order (often none). `error` is the
  // failure in words, as the first one of a spell is said; empty when it was
  // said already by whoever saw it (a line that cannot be opened is the
  // bus's to say, once for all its devices).
  std::vector<DiagnosticEvent> round_completed(Clock::time_point now);
  std::vector<DiagnosticEvent> round_failed(Clock::time_point now, FailureCause cause,
                                            const std::string& error);
  std::vector<DiagnosticEvent> went_offline(Clock::time_point now, int failed_rounds, int retry_ms,
                                            const std::string& cause);

 private:
  void close_window_if_due(Clock::time_point now, std::vector<DiagnosticEvent>& events);
  DiagnosticEvent event(EventKind kind, LogLevel level, std::string text) const;

  std::uint32_t data_id_;
  Clock::duration summary_interval_;
  bool in_spell_ = false;  // faults going on: the first was said, the rest are counted
  Clock::time_point window_start_{};
  std::uint64_t window_rounds_ = 0;
  std::array<std::uint64_t, kFailureCauses> window_failed_{};
  bool offline_ = false;
  Clock::time_point offline_since_{};
  std::uint64_t offline_rounds_ = 0;
};

// "1 min 15 s", "2 h 3 min", "40 s": how long a device was away.
std::string away_text(DeviceHealth::Clock::duration away);

}  // namespace smd::poll
