/*
 * Compares how far the wall clock and the monotonic clock each moved since the previous read(),
 * whose pair of values it keeps.
 */
#include "store/history_clock.h"

#include <cstdlib>

namespace smd::store {
namespace {

template <class Clock>
std::int64_t milliseconds_of() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

HistoryClock::HistoryClock()
    : HistoryClock(milliseconds_of<std::chrono::system_clock>,
                   milliseconds_of<std::chrono::steady_clock>) {}

HistoryClock::HistoryClock(Reader wall_ms, Reader steady_ms)
    : wall_(std::move(wall_ms)), steady_(std::move(steady_ms)) {}

HistoryClock::Reading HistoryClock::read() {
  const std::int64_t wall = wall_();
  const std::int64_t steady = steady_();
  Reading reading{wall, 0};
  if (!first_) {
    // Wall 10000 to 18000 while steady goes 500 to 1500 gives 8000 - 1000 = 7000, above 5000, so
    // it is reported; a step back comes out negative.
    const std::int64_t drift = (wall - last_wall_) - (steady - last_steady_);
    if (std::llabs(drift) > kStepThresholdMs) reading.step_ms = drift;
  }
  first_ = false;
  last_wall_ = wall;
  last_steady_ = steady;
  return reading;
}

}  // namespace smd::store
