#pragma once

#include <chrono>

#include "publish/publish_namespace.h"

// The timing both upward publishers (the JSON publisher and the Sparkplug
// edge node) keep alike: how they come back to a broker, how often they look
// at the history, and how long an orderly end waits. The defaults are what a
// run uses; tests shorten them.
namespace smd::publish {

struct PublisherTiming {
  // Reconnection back-off: the first retry after this, doubling up to the
  // longest, back to the first once a connection was up.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds longest_retry{30000};
  // Each device's newest seq is read this often beside the commits'
  // wake-ups (the fallback for a missed one, and the outbox depth).
  std::chrono::milliseconds poll_history_every{2000};
  // The orderly end, only while the broker is there: the last records wait
  // this long, and the DISCONNECT this long to go out.
  std::chrono::milliseconds drain_bound{2000};
  std::chrono::milliseconds disconnect_bound{1000};
  // The outbox bounds are applied this often, a growing backlog reported
  // at most this often.
  std::chrono::milliseconds bounds_every{10000};
  std::chrono::milliseconds backlog_report_every{60000};
};

}  // namespace smd::publish
