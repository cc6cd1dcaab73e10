#include "sparkplug/barrier_rule.h"

namespace smd::sparkplug {

bool barrier_due(const OpenBarrier& open, bool pace_holds,
                 std::chrono::steady_clock::time_point now) {
  if (!open.covers_rows) return false;
  // Rows skipped unsent (no DDATA) count as sent at once too.
  if (!pace_holds || open.records == 0) return true;
  return now - open.opened_at >= kPacedBarrierEvery;
}

}  // namespace smd::sparkplug
