#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "publish/publish_namespace.h"

// One device's stream between the history and the broker, by seq: records
// are handed out in seq order and acknowledged in any order; the
// acknowledged seq rises only over an unbroken run of acknowledgements, so a
// restart repeats what was not acknowledged and never skips it.
namespace smd::publish {

class PublishWindow {
 public:
  explicit PublishWindow(std::int64_t acked = 0) : acked_(acked), handed_(acked) {}

  // Everything at or below is acknowledged or skipped.
  std::int64_t acked() const { return acked_; }
  // The highest seq handed out or skipped: the next one to read is above it.
  std::int64_t handed() const { return handed_; }
  std::size_t in_flight() const { return in_flight_.size(); }

  // `seq` goes to the broker now; false (and nothing changes) when it is not
  // above handed().
  bool hand_out(std::int64_t seq);
  // The broker has `seq`: true when it was in flight, false for one
  // skipped meanwhile or acknowledged already. acked() rises over the
  // unbroken run of acknowledgements it completes, if any.
  bool acknowledge(std::int64_t seq);
  // Everything up to `floor` counts as done, sent or not; returns how many
  // seqs above acked() that covered (0 when floor is not above it).
  std::int64_t skip_to(std::int64_t floor);

 private:
  void advance();

  std::int64_t acked_;
  std::int64_t handed_;
  std::map<std::int64_t, bool> in_flight_;  // seq -> acknowledged
};

}  // namespace smd::publish
