#pragma once

#include <chrono>
#include <cstddef>

#include "publish/publisher_timing.h"
#include "sparkplug/sparkplug_namespace.h"

// The edge node's timing and bounds. The defaults are what a run uses;
// tests shorten the waits.
namespace smd::sparkplug {

struct EdgeNodeOptions {
  // The back-off, the history's poll and the orderly end's bounds, as the
  // JSON publisher has them.
  PublisherTiming timing;
  std::chrono::milliseconds repeat_report{60000};
  // Rows read from the history per device per turn.
  std::size_t batch = 256;
  // DDATA go at QoS 0: a QoS 1 barrier after at most this many of them
  // marks them received once the broker acknowledges it.
  std::size_t messages_per_barrier = 2000;
  // DDATA written and not yet covered by an acknowledged barrier: the
  // JSON publisher's adaptive window, counted in DDATA. It starts at four
  // barriers' worth, so a broker on the same network never waits for a
  // barrier's round trip, and grows like the JSON publisher's where a long
  // round trip (a cellular uplink) is the limit. The largest keeps every
  // DDATA written after a barrier within MQTT's 65,535 packet ids, so no
  // QoS 0 write is taken for the barrier's acknowledgement.
  std::size_t first_window = 8000;
  std::size_t largest_window = 60000;
  std::size_t largest_window_bytes = std::size_t{48} << 20;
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
  // barrier (timing.drain_bound), then the NDEATH's acknowledgement, then
  // the DISCONNECT (timing.disconnect_bound).
  std::chrono::milliseconds death_bound{1000};
};

}  // namespace smd::sparkplug
