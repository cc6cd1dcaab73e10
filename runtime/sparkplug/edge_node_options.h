#pragma once

#include <chrono>
#include <cstddef>

#include "sparkplug/sparkplug_namespace.h"

// The edge node's timing and bounds. The defaults are what a run uses;
// tests shorten the waits.
namespace smd::sparkplug {

struct EdgeNodeOptions {
  // Reconnection back-off: the first retry after this, doubling up to the
  // longest, back to the first once a session was up.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds longest_retry{30000};
  std::chrono::milliseconds repeat_report{60000};
  // Each device's newest rows are looked for this often beside the commits'
  // wake-ups (the fallback for a missed one).
  std::chrono::milliseconds poll_history_every{2000};
  // Rows read from the history per device per turn.
  std::size_t batch = 256;
  // DDATA go at QoS 0: a QoS 1 barrier after at most this many of them
  // marks them received once the broker acknowledges it, and no more than
  // `barriers_in_flight` wait for their acknowledgement.
  std::size_t messages_per_barrier = 2000;
  std::size_t barriers_in_flight = 4;
  // A barrier not acknowledged for this long: the connection is made anew.
  std::chrono::milliseconds barrier_deadline{30000};
  // The confirmed seqs are handed on at most this often. A run hands them
  // to the history writer, whose next commit saves them with its rows at
  // no cost of their own, so a kill repeats about this plus the commit
  // interval. Without a writer (tests) each save is a commit of its own,
  // with its sync and log pages.
  std::chrono::milliseconds save_every{1000};
  // With a primary host: what the broker had is counted as the host's only
  // once this long has passed, since the host's offline STATE can arrive
  // up to 1.5 keep-alives of its own after it stopped reading. Its offline
  // STATE sends everything newer again, as historical.
  std::chrono::milliseconds rewind_window{90000};
  // The orderly end, while the broker is there: the last rows and their
  // barrier, then the NDEATH's acknowledgement, then the DISCONNECT.
  std::chrono::milliseconds drain_bound{2000};
  std::chrono::milliseconds death_bound{1000};
  std::chrono::milliseconds disconnect_bound{1000};
};

}  // namespace smd::sparkplug
