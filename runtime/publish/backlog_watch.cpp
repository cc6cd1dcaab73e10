#include "publish/backlog_watch.h"

#include <cmath>

namespace smd::publish {

namespace {

// A full window in flight and another read and waiting for room is the
// most a keeping-up link holds back; beyond that the backlog is real.
constexpr std::int64_t kWindowsInMotion = 2;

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

}  // namespace smd::publish
