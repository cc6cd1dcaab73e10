#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/deadline.h"
#include "config/config.h"
#include "publish/adaptive_window.h"
#include "publish/backlog_watch.h"
#include "publish/broker_failure_report.h"
#include "publish/in_flight_ledger.h"
#include "publish/incoming_allowance.h"
#include "publish/mqtt_connection.h"
#include "publish/outbox_drop_report.h"
#include "publish/publish_namespace.h"
#include "publish/publish_options.h"
#include "publish/publish_pace.h"
#include "publish/publish_window.h"
#include "publish/publisher_inbox.h"
#include "publish/reconnect_policy.h"
#include "publish/stream_set.h"
#include "store/outbox.h"

// The publisher's one thread: it owns the broker connection, the outbox and
// every device's window, services the socket in its own poll() loop beside
// the inbox's wake-up descriptor, and is the only one to touch any of them,
// so nothing here takes a lock but the stats snapshot other threads read.
// The rules that take the time (the back-off, the messages in flight, the
// window, the outbox bounds, the backlog watch, the pace) are parts of
// their own; the loop reads the clock and gives it to them.
namespace smd::publish {

// One device's outbox as the publisher last saw it.
struct StreamProgress {
  std::uint32_t data_id = 0;
  std::int64_t newest = 0;  // newest seq in the history, as of the last poll
  std::int64_t acked = 0;   // acknowledged or skipped by the bounds: done with
};

struct PublishStats {
  bool connected = false;
  std::uint64_t records_published = 0;     // handed to the broker, repeats included
  std::uint64_t records_acknowledged = 0;  // PUBACKs (QoS 1) or writes (QoS 0)
  std::uint64_t records_dropped = 0;       // skipped unsent by the outbox bounds
  std::uint64_t alarms_dropped = 0;        // did not fit in the queue while away
  std::uint64_t alarms_undelivered = 0;    // still waiting or unacknowledged at the stop
  std::int64_t unsent = 0;                 // outbox depth, as of the last poll
  std::int64_t oldest_unsent_age_s = 0;    // 0 when nothing waits
  std::vector<StreamProgress> streams;     // by data_id
};

class PublishLoop {
 public:
  // Checks the settings (TLS files, password file): ConfigError.
  PublishLoop(const HostConfig& config, const MqttPublisherOptions& options, PublisherInbox& inbox);
  ~PublishLoop();
  PublishLoop(const PublishLoop&) = delete;
  PublishLoop& operator=(const PublishLoop&) = delete;

  // Before run(), on the starting thread: the outbox on the history file and
  // each device's acknowledged seq. StoreError naming the file.
  void open(const std::string& history_path, ProgressSink progress = nullptr);
  // Publishes until the inbox asks for the stop, then ends in order.
  void run();

  // Any thread.
  PublishStats stats() const;
  const std::string& where() const { return connection_.where(); }

 private:
  using Clock = Deadline::Clock;
  enum class Link { down, connecting, up };
  struct Stream {
    std::uint32_t data_id = 0;
    std::string record_topic, status_topic, alarm_topic;
    // Its place in the history read: until then (a reload added it and the
    // history did not answer yet) it takes statuses but sends no record.
    bool opened = false;
    PublishWindow window;
    std::int64_t read_upto = 0;    // highest seq read from the history
    std::int64_t saved_acked = 0;  // as in mqtt_progress
    std::int64_t newest = 0;       // newest seq in the history, as of the last poll
    std::int64_t oldest_unsent_saved_at = 0;
    std::int64_t oldest_unsent_seq = 0;                      // the row oldest_unsent_saved_at is of
    std::deque<std::pair<std::int64_t, std::string>> ready;  // seq, payload: read, not published
    bool more = true;                                        // rows may wait above read_upto
    bool queued = false;                                     // in active_
    std::optional<std::string> status;
    bool status_due = false;  // in statuses_due_
    int status_mid = 0;       // the status message in flight, 0 for none
  };
  struct Event {
    std::string topic;
    std::string payload;
    bool retain = false;
    Stream* stream = nullptr;  // a device status: whose
  };
  enum class Kind { record, status, alarm, host };
  // What a message in flight stands for.
  struct Pending {
    Kind kind = Kind::record;
    Stream* stream = nullptr;
    std::int64_t seq = 0;
  };

  Stream& add_stream(std::uint32_t data_id);
  void open_streams();
  void follow(const std::vector<std::uint32_t>& data_ids);
  bool rows_done(const Stream& stream) const;
  void retire_drained();
  void pass(Clock::time_point cap);
  void after_poll(const pollfd* fds, bool watch_inbox, bool watch_link);
  void rounds(Clock::time_point now);
  Clock::time_point next_deadline(Clock::time_point now, Clock::time_point cap) const;
  void attempt(Clock::time_point now);
  void service(const pollfd* fds, Clock::time_point now);
  void handle_events(Clock::time_point now);
  void connected(Clock::time_point now);
  void lost(const BrokerFailure& failure, Clock::time_point now);
  void cut_off(const std::string& cause, Clock::time_point now);
  void take_inbox();
  void timers(Clock::time_point now);
  void rows_waiting(Stream& stream);
  void queue(Stream& stream);
  void queue_status(Stream& stream);
  bool publish_event(const Event& event, Kind kind, Clock::time_point now);
  void send_events(Clock::time_point now);
  void send_records(Clock::time_point now);
  bool send_from(Stream& stream, Clock::time_point now);
  bool read_rows(Stream& stream);
  bool window_full();
  void refused_record(Stream& stream, std::int64_t seq, int rc);
  void acknowledged(const Pending& pending, Clock::time_point now);
  void progress_moved();
  void skip_to(Stream& stream, std::int64_t floor, const std::string& cause);
  void poll_history();
  void apply_bounds();
  void save_progress(Clock::time_point now);
  void report_backlog();
  bool work_waiting() const;
  void finish();
  void drain(Clock::time_point now);
  void say_offline();
  std::size_t alarms_in_flight() const;
  void report_store_error(const std::string& what);
  void write_reports();
  void publish_stats();

  const MqttConfig config_;
  const MqttPublisherOptions options_;
  PublisherInbox& inbox_;
  // Every device's stream, as reloads changed them (see StreamSet); an
  // entry stays while the run lasts, so pointers to it stay valid.
  std::map<std::uint32_t, Stream> streams_;
  StreamSet stream_set_;
  std::set<std::uint32_t> unopened_;  // added by a reload, their history not read yet
  std::set<std::uint32_t> leaving_;   // removed by a reload, their removed status not due yet
  PublishPace pace_;
  MqttConnection connection_;
  std::unique_ptr<Outbox> outbox_;
  ProgressSink progress_sink_;  // none: the outbox saves the progress
  BrokerFailureReport failures_;
  OutboxDropReport drops_;

  Link link_ = Link::down;
  ReconnectPolicy reconnect_;
  BrokerAllowance inbound_;  // what the broker may send on this connection

  InFlightLedger<Pending> in_flight_;
  AdaptiveWindow window_;

  std::deque<Stream*> active_;  // streams that may have records to send
  std::deque<Stream*> statuses_due_;
  std::deque<Event> alarms_;  // taken from the inbox, not handed over yet
  bool host_online_due_ = false;
  bool stop_seen_ = false;
  bool stopping_ = false;

  // What falls due later; pass() sleeps until the earliest of them.
  Deadline linger_;      // new rows wait this long for more to join them
  Deadline pace_wait_;   // records held back by the pace may go
  Deadline poll_due_;    // the history's newest seqs are read again
  Deadline bounds_due_;  // the outbox bounds are applied again
  Deadline backlog_due_;
  Deadline save_due_;  // acknowledged seqs wait to be saved; unarmed: none do
  Clock::time_point last_save_{};

  BacklogWatch backlog_;
  std::string last_store_error_;
  bool alarm_drop_noted_ = false;

  std::uint64_t records_published_ = 0;
  std::uint64_t records_acknowledged_ = 0;
  std::uint64_t records_dropped_ = 0;
  std::uint64_t alarms_undelivered_ = 0;

  mutable Mutex stats_mutex_;
  PublishStats stats_ GUARDED_BY(stats_mutex_);
};

}  // namespace smd::publish
