#include "publish/publish_window.h"

namespace smd::publish {

bool PublishWindow::hand_out(std::int64_t seq) {
  if (seq <= handed_) return false;
  in_flight_.emplace(seq, false);
  handed_ = seq;
  return true;
}

bool PublishWindow::acknowledge(std::int64_t seq) {
  auto it = in_flight_.find(seq);
  if (it == in_flight_.end() || it->second) return false;
  it->second = true;
  advance();
  return true;
}

std::int64_t PublishWindow::skip_to(std::int64_t floor) {
  if (floor <= acked_) return 0;
  const std::int64_t skipped = floor - acked_;
  in_flight_.erase(in_flight_.begin(), in_flight_.upper_bound(floor));
  acked_ = floor;
  if (handed_ < floor) handed_ = floor;
  advance();
  return skipped;
}

// The one place the acknowledged seq moves over acknowledgements: past the
// leading run of acknowledged entries, never past one still waiting.
void PublishWindow::advance() {
  while (!in_flight_.empty() && in_flight_.begin()->second) {
    acked_ = in_flight_.begin()->first;
    in_flight_.erase(in_flight_.begin());
  }
}

}  // namespace smd::publish
