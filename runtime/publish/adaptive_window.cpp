#include "publish/adaptive_window.h"

#include <algorithm>

namespace smd::publish {

namespace {

// A doubled window on a link whose round trip is the limit would bring
// twice the acknowledgements; one that brings less than a third more is
// at the link's (or the broker's) limit. libmosquitto walks its list of
// messages in flight for every publish and acknowledgement, so a larger
// window is kept only while it pays that clearly.
constexpr double kWorthwhileGain = 1.33;
// The window grows by doubling and shrinks by halving: a few rounds reach
// the link's limit from the first size, and a loss gives back one step.
constexpr std::size_t kStep = 2;

}  // namespace

AdaptiveWindow::AdaptiveWindow(const WindowLimits& limits) : limits_(limits), size_(limits.first) {}

bool AdaptiveWindow::full(std::size_t in_flight, std::size_t bytes) const {
  return in_flight >= size_ || bytes >= limits_.largest_bytes;
}

void AdaptiveWindow::connected(Clock::time_point now) {
  round_started_ = now;
  round_acked_ = 0;
  last_round_rate_ = 0;
  growing_ = true;
}

void AdaptiveWindow::acknowledged(Clock::time_point now, std::size_t records) {
  round_acked_ += records;
  if (round_acked_ >= size_) end_round(now);
}

void AdaptiveWindow::lost() { size_ = std::max(limits_.first, size_ / kStep); }

void AdaptiveWindow::end_round(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - round_started_).count();
  const double rate = elapsed > 0 ? static_cast<double>(round_acked_) / elapsed : 0;
  if (limited_ && growing_) {
    if (last_round_rate_ == 0 || rate > kWorthwhileGain * last_round_rate_) {
      last_round_rate_ = rate;
      size_ = std::min(size_ * kStep, limits_.largest);
    } else {
      growing_ = false;
      if (rate < last_round_rate_) size_ = std::max(limits_.first, size_ / kStep);
    }
  }
  round_acked_ = 0;
  round_started_ = now;
  limited_ = false;
}

}  // namespace smd::publish
