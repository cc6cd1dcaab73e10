#pragma once

#include <chrono>

#include "publish/publisher_timing.h"

// The timing both publishers' tests share: waits in milliseconds, so a
// reconnection or a stop shows at once, and an orderly end long enough for
// the last records' round trip to a broker on a loaded machine.
inline smd::publish::PublisherTiming quick_publisher_timing() {
  using namespace std::chrono_literals;
  smd::publish::PublisherTiming timing;
  timing.first_retry = 20ms;
  timing.longest_retry = 100ms;
  timing.poll_history_every = 100ms;
  timing.drain_bound = 1000ms;
  timing.disconnect_bound = 500ms;
  return timing;
}
