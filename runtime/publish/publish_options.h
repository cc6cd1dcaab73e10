#pragma once

#include <chrono>
#include <cstddef>

#include "publish/publish_namespace.h"
#include "publish/publisher_timing.h"

// The publisher's timing and bounds. The defaults are what a run uses;
// tests shorten the waits so a reconnection, a bounds check or a stall
// shows within milliseconds.
namespace smd::publish {

struct MqttPublisherOptions {
  // The back-off, the history's poll, the orderly end's bounds and the
  // outbox's upkeep, as the edge node has them.
  PublisherTiming timing;
  // A repeated failure with the same cause is reported again after this long.
  std::chrono::milliseconds repeat_report{60000};
  // How long newly committed rows wait for more to join them; what a live
  // record's latency grows by at most.
  std::chrono::milliseconds linger{10};
  // Acknowledged seqs are saved at most this often: a kill repeats at most
  // this much of what the broker already had.
  std::chrono::milliseconds save_every{100};
  // A broker that acknowledges nothing for this long while messages wait
  // for it is taken as stalled: reported, and the connection made again.
  std::chrono::milliseconds ack_deadline{30000};
  // The orderly end waits for the offline statuses this long, between the
  // last records (timing.drain_bound) and the DISCONNECT; only while the
  // broker is there.
  std::chrono::milliseconds offline_bound{1000};
  // Records in flight: the window starts here and doubles while a full
  // window is acknowledged and more records wait, up to the largest (below
  // MQTT's 65,535 packet ids) and to a bound on the payload bytes held.
  std::size_t first_window = 256;
  std::size_t largest_window = 60000;
  std::size_t largest_window_bytes = std::size_t{48} << 20;
  // Rows read from the history in one query, and sent per device per turn.
  std::size_t batch = 256;
  // Alarms waiting for the broker (older ones are dropped and counted), and
  // status and alarm messages handed to libmosquitto and not yet acknowledged.
  std::size_t max_queued_alarms = 1000;
  std::size_t max_events_in_flight = 256;
};

}  // namespace smd::publish
