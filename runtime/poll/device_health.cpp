/*
 * Turns the outcome of each polling round into the events worth reporting and returns them to the
 * caller. A failure opens a spell, whose rounds are counted in windows until one window passes
 * without a failure. Going offline replaces the spell with a running count of failed rounds, which
 * the next completed round reports. Windows are checked only as rounds are handed in.
 */
#include "poll/device_health.h"

#include <numeric>
#include <utility>

namespace smd::poll {

DeviceHealth::DeviceHealth(std::uint32_t data_id, Clock::duration summary_interval)
    : data_id_(data_id), summary_interval_(summary_interval) {}

DiagnosticEvent DeviceHealth::event(EventKind kind, LogLevel level, std::string text) const {
  DiagnosticEvent e;
  e.kind = kind;
  e.level = level;
  e.data_id = data_id_;
  e.text = std::move(text);
  return e;
}

void DeviceHealth::close_window_if_due(Clock::time_point now,
                                       std::vector<DiagnosticEvent>& events) {
  // With rounds 40 s apart, a one-minute window closes at 80 s, on the first round past the
  // interval.
  if (!in_spell_ || now - window_start_ < summary_interval_) return;
  const std::uint64_t failed =
      std::accumulate(window_failed_.begin(), window_failed_.end(), std::uint64_t{0});
  // A spell's first window holds the failure that opened it, so only a later window can be quiet.
  if (failed == 0) {
    in_spell_ = false;  // a quiet window: the next failure starts a new spell
    return;
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(summary_interval_).count();
  std::string text = "device " + std::to_string(data_id_) + ": " + std::to_string(failed) + " of " +
                     std::to_string(window_rounds_) + " rounds failed in the last " +
                     (minutes == 1 ? std::string("minute") : std::to_string(minutes) + " minutes") +
                     ":";
  const char* separator = " ";
  for (std::size_t c = 0; c < kFailureCauses; ++c) {
    if (window_failed_[c] == 0) continue;
    text += separator;
    text += failure_cause_label(static_cast<FailureCause>(c));
    text += ' ' + std::to_string(window_failed_[c]);
    separator = ", ";
  }
  events.push_back(event(EventKind::fault_summary, LogLevel::notice, std::move(text)));
  // Counting from this round, not from the nominal end, keeps a late round from shortening the
  // next window.
  window_start_ = now;
  window_rounds_ = 0;
  window_failed_ = {};
}

std::vector<DiagnosticEvent> DeviceHealth::round_completed(Clock::time_point now) {
  std::vector<DiagnosticEvent> events;
  if (offline_) {
    events.push_back(event(EventKind::device_state, LogLevel::notice,
                           "device " + std::to_string(data_id_) + " is back online after " +
                               away_text(now - offline_since_) + " (" +
                               std::to_string(offline_rounds_) + " failed rounds)"));
    offline_ = false;
    in_spell_ = false;
    return events;
  }
  // Counted before the window closes, so this round is part of the summary's total.
  if (in_spell_) ++window_rounds_;
  close_window_if_due(now, events);
  return events;
}

std::vector<DiagnosticEvent> DeviceHealth::round_failed(Clock::time_point now, FailureCause cause,
                                                        const std::string& error) {
  std::vector<DiagnosticEvent> events;
  if (offline_) {
    ++offline_rounds_;
    return events;
  }
  if (!in_spell_) {
    in_spell_ = true;
    window_start_ = now;
    window_rounds_ = 0;
    window_failed_ = {};
    // An empty error still opens the spell, so the failure is counted in the summary.
    if (!error.empty()) events.push_back(event(EventKind::fault_summary, LogLevel::warn, error));
  }
  ++window_rounds_;
  ++window_failed_[static_cast<std::size_t>(cause)];
  close_window_if_due(now, events);
  return events;
}

std::vector<DiagnosticEvent> DeviceHealth::went_offline(Clock::time_point now, int failed_rounds,
                                                        int retry_ms, const std::string& cause) {
  offline_ = true;
  offline_since_ = now;
  // Starts from the failures that led here: 3 before and 5 more while offline are reported as 8.
  offline_rounds_ = static_cast<std::uint64_t>(failed_rounds);
  // Drops the open window unsaid; the next failure after the return starts a fresh spell with
  // zeroed counts.
  in_spell_ = false;
  std::string text = "device " + std::to_string(data_id_) +
                     " is offline: " + std::to_string(failed_rounds) + " rounds failed in a row";
  if (!cause.empty()) text += " (" + cause + ")";
  text += "; retrying every " + away_text(std::chrono::milliseconds(retry_ms));
  return {event(EventKind::device_state, LogLevel::warn, std::move(text))};
}

std::string away_text(DeviceHealth::Clock::duration away) {
  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(away).count();
  if (total_ms < 1000) return std::to_string(total_ms) + " ms";
  // Tenths are cut, not rounded: 1999 ms gives "1.9 s", while 2000 ms falls through to "2 s".
  if (total_ms < 10000 && total_ms % 1000 != 0) {
    return std::to_string(total_ms / 1000) + "." + std::to_string(total_ms % 1000 / 100) + " s";
  }
  const auto seconds = total_ms / 1000;
  if (seconds < 60) return std::to_string(seconds) + " s";
  const auto minutes = seconds / 60;
  if (minutes < 60) {
    return std::to_string(minutes) + " min" +
           (seconds % 60 ? " " + std::to_string(seconds % 60) + " s" : "");
  }
  const auto hours = minutes / 60;
  // Days start at 48 hours, and minutes are dropped from there: 47 h 30 min keeps both, 49 h 30
  // min gives "2 d 1 h".
  if (hours < 48) {
    return std::to_string(hours) + " h" +
           (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
  }
  return std::to_string(hours / 24) + " d" +
         (hours % 24 ? " " + std::to_string(hours % 24) + " h" : "");
}

}  // namespace smd::poll
