#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "store/store_namespace.h"

// The clock the history dates its rows by (saved_at, and the age the
// retention bound judges). It reads the system clock, but watches it
// against the monotonic clock: when the two part by more than a few
// seconds between readings the system clock was stepped (an NTP correction
// of a box that booted in 2000, an operator's date), and the step is
// reported, so the rows dated by the old clock can be moved with it.
namespace smd::store {

class HistoryClock {
 public:
  using Reader = std::function<std::int64_t()>;  // milliseconds
  // Defaults: the system clock and the monotonic clock.
  HistoryClock();
  HistoryClock(Reader wall_ms, Reader steady_ms);

  struct Reading {
    std::int64_t wall_ms;
    std::int64_t step_ms;  // 0 unless the wall clock was stepped since the last reading
  };
  Reading read();

  // How far the two clocks may part between readings before it counts as a step.
  static constexpr std::int64_t kStepThresholdMs = 5000;

 private:
  Reader wall_;
  Reader steady_;
  bool first_ = true;
  std::int64_t last_wall_ = 0;
  std::int64_t last_steady_ = 0;
};

}  // namespace smd::store
