#include "publish/backlog_watch.h"

#include <cmath>

namespace smd::publish {

namespace {

// A full window in flight and another read and waiting for room is the
// most a keeping-up link holds back; beyond that the backlog is real.
constexpr std::int64_t kWindowsInMotion = 2;

std::string seconds_text(std::chrono::milliseconds span) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  if (whole == span) return std::to_string(whole.count()) + " s";
  return std::to_string(span.count()) + " ms";
}

}  // namespace

std::optional<BacklogGrowth> BacklogWatch::look(std::int64_t unsent, std::uint64_t acknowledged,
                                                bool up, std::size_t window) {
  const std::optional<std::int64_t> before = unsent_before_;
  const std::uint64_t acknowledged_before = acknowledged_before_;
  unsent_before_ = unsent;
  acknowledged_before_ = acknowledged;
  if (!before || !up || unsent <= *before ||
      unsent < kWindowsInMotion * static_cast<std::int64_t>(window)) {
    return std::nullopt;
  }
  const double period_s = std::chrono::duration<double>(period_).count();
  BacklogGrowth growth;
  growth.unsent = unsent;
  growth.grown_by = unsent - *before;
  growth.acknowledged_per_s =
      std::llround(static_cast<double>(acknowledged - acknowledged_before) / period_s);
  return growth;
}

std::string backlog_growth_line(const std::string& where, const BacklogGrowth& growth,
                                std::chrono::milliseconds period, std::size_t window,
                                std::uint32_t pace, const std::string& pace_setting) {
  // With a pace, the pace is the likelier limit: say which setting holds it.
  const std::string paced = pace > 0 ? ", at most " + std::to_string(pace) + " records/s by " +
                                           pace_setting + " (raise it if the subscribers keep up)"
                                     : "";
  return where + ": the backlog grows: " + std::to_string(growth.unsent) +
         " records wait to be sent, " + std::to_string(growth.grown_by) + " more than " +
         seconds_text(period) + " ago; the broker acknowledges about " +
         std::to_string(growth.acknowledged_per_s) + " records/s with up to " +
         std::to_string(window) + " in flight" + paced + "; they wait in the history database";
}

}  // namespace smd::publish
