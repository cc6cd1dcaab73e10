#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
#include "publish/publish_pace.h"
#include "publish/reconnect_policy.h"
#include "sparkplug/barrier_rule.h"
#include "sparkplug/edge_inbox.h"
#include "sparkplug/edge_node_options.h"
#include "sparkplug/edge_session.h"
#include "sparkplug/sparkplug_namespace.h"
#include "sparkplug/stored_bd_seq.h"
#include "store/outbox.h"
#include "store/sparkplug_store.h"

// The edge node's one thread: it owns the broker connection, the session
// (EdgeSession), the history reads and every device's progress, and is the
// only one to touch them; other threads reach it through the inbox.
//
// Every row reaches the broker from the history, oldest first, as a DDATA
// at QoS 0. What counts as received is what a QoS 1 barrier written after
// it had acknowledged: the broker handles one connection's packets in
// order. Rows saved before the births of a session go out as historical.
// The rules that take the time are the JSON publisher's parts: the
// barriers in flight (InFlightLedger), the DDATA a barrier has not covered
// yet (AdaptiveWindow), the pace (PublishPace), the outbox bounds and the
// backlog watch.
namespace smd::sparkplug {

struct EdgeNodeStats {
  bool connected = false;
  bool born = false;
  std::uint64_t sessions = 0;           // CONNECTs accepted
  std::uint64_t records_sent = 0;       // DDATA written, repeats included
  std::uint64_t historical_sent = 0;    // of them, sent as historical
  std::uint64_t records_confirmed = 0;  // DDATA a barrier's acknowledgement covered
  std::uint64_t records_dropped = 0;    // skipped unsent by the outbox bounds
  std::uint64_t commands_refused = 0;   // NCMD and DCMD not carried out
  std::uint64_t rebirths = 0;           // NCMD Rebirth carried out
  std::int64_t unsent = 0;              // rows above the saved progress, as of the last poll
};

class EdgeNodeLoop {
 public:
  // Checks the settings (TLS files, password file): ConfigError.
  EdgeNodeLoop(const HostConfig& config, std::string version, const EdgeNodeOptions& options,
               EdgeInbox& inbox);
  ~EdgeNodeLoop();
  EdgeNodeLoop(const EdgeNodeLoop&) = delete;
  EdgeNodeLoop& operator=(const EdgeNodeLoop&) = delete;

  // Before run(), on the starting thread: the node's state and each device's
  // progress from the history file. StoreError naming the file. Progress
  // goes to `progress` when given (see EdgeNode::start).
  void open(const std::string& history_path, ProgressSink progress = nullptr);
  // Publishes until the inbox asks for the stop, then ends in order.
  void run();

  // Any thread.
  EdgeNodeStats stats() const;
  const std::string& where() const { return where_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Link { down, connecting, up };
  struct Device {
    DeviceConfig config;
    std::string id;              // its Sparkplug device id
    std::int64_t sent = 0;       // the highest seq written on this session
    std::int64_t confirmed = 0;  // the highest seq a barrier covered
    std::int64_t safe = 0;       // what is saved as progress (see rewind_window)
    std::int64_t saved = 0;      // as in sparkplug_progress
    std::int64_t live_from = 0;  // rows above it were saved after the births
    std::int64_t newest = 0;     // the newest seq, as of the last poll
    bool more = true;            // rows may wait above `sent`
    // A reload removed it: it stays until every row it saved is sent, then
    // its DDEATH goes (see settle_removed).
    bool removed = false;
    bool shown = true;  // removed: the session has it online, to be born
  };
  // What a barrier covers: the DDATA written since the one before, and each
  // device's highest seq among them. Numbered in the order they went, so an
  // acknowledgement also confirms those before it.
  struct Barrier {
    std::uint64_t number = 0;
    std::uint64_t records = 0;
    std::size_t bytes = 0;  // their payloads
    Clock::time_point opened_at{};
    std::map<std::uint32_t, std::int64_t> upto;
  };
  struct Confirmation {
    Clock::time_point at{};
    std::map<std::uint32_t, std::int64_t> upto;
  };

  void add_device(const DeviceConfig& config, bool announce);
  void follow(const std::vector<FollowedDevice>& devices);
  void take_back(Device& device, const DeviceConfig& config);
  void replace_device(Device& device, const DeviceConfig& config);
  void settle_removed();
  void settle(Device& device, bool force);
  bool drained(Device& device);
  void attempt();
  void service(const pollfd* fds);
  void handle_events();
  void on_message(const std::string& topic, const std::string& payload);
  void perform(const std::vector<SessionAction>& actions);
  void born();
  void lost(const std::string& cause, FailureKind kind = FailureKind::named);
  void end_session();
  void rewind_to_safe();
  void leave_if_due(Clock::time_point now);
  void take_inbox();
  void send_rows();
  bool send_from(Device& device);
  bool window_full();
  void put_barrier();
  void barrier_acknowledged(int mid);
  void timers();
  void poll_history();
  void apply_bounds();
  void skip_to(Device& device, std::int64_t floor, const std::string& cause);
  void report_backlog();
  void write_reports();
  void save_progress(bool force);
  void finish();
  Clock::time_point next_deadline(Clock::time_point now) const;
  std::uint64_t now_ms() const;
  void publish_stats();

  const SparkplugConfig config_;
  const EdgeNodeOptions options_;
  EdgeInbox& inbox_;
  const std::string where_;  // "sparkplug broker HOST:PORT"
  const std::string version_;
  std::vector<DeviceConfig> initial_devices_;
  MqttConnection::Will next_will_;
  MqttConnection connection_;
  BrokerFailureReport failures_;
  const IncomingAllowance allowance_;
  std::unique_ptr<SparkplugStore> store_;
  std::unique_ptr<StoredBdSeq> bd_seq_store_;
  std::unique_ptr<Outbox> outbox_;
  ProgressSink progress_sink_;  // none: store_ saves the progress
  std::unique_ptr<EdgeSession> session_;
  std::string node_command_topic_;
  std::string death_topic_;
  std::uint8_t bd_seq_ = 0;  // this session's
  std::string device_command_prefix_;
  std::string barrier_topic_;
  std::optional<std::string> state_topic_;
  std::map<std::uint32_t, Device> devices_;
  // Devices a reload added whose Sparkplug id a removed device still
  // holds while its rows go out: added once it is gone.
  std::vector<DeviceConfig> deferred_;
  std::uint32_t next_turn_ = 0;  // the device whose rows go first (see send_rows)

  Link link_ = Link::down;
  ReconnectPolicy reconnect_;
  Clock::time_point connected_at_{};
  std::uint64_t packets_in_ = 0;
  InFlightLedger<Barrier> barriers_;
  Barrier open_barrier_;  // what the next barrier will cover
  std::uint64_t next_barrier_ = 1;
  // DDATA written on this connection and not covered by an acknowledged
  // barrier yet, and their payload bytes: what the window bounds.
  std::size_t unconfirmed_ = 0;
  std::size_t unconfirmed_bytes_ = 0;
  AdaptiveWindow window_;
  PublishPace pace_;
  Deadline pace_wait_;  // rows held back by the pace may go
  std::deque<Confirmation> confirmations_;
  int death_mid_ = 0;
  // Set while a session ends for the primary host: its NDEATH waits for a
  // PUBACK until then, the DISCONNECT after it.
  std::optional<Clock::time_point> leave_by_;
  bool death_acknowledged_ = false;
  bool stop_seen_ = false;

  Clock::time_point next_poll_{};
  Clock::time_point last_save_{};
  Deadline bounds_due_;
  Deadline backlog_due_;
  BacklogWatch backlog_;
  OutboxDropReport drops_;
  std::string last_store_error_;

  std::uint64_t sessions_ = 0;
  std::uint64_t records_sent_ = 0;
  std::uint64_t historical_sent_ = 0;
  std::uint64_t records_confirmed_ = 0;
  std::uint64_t records_dropped_ = 0;
  std::uint64_t device_commands_ = 0;

  mutable Mutex stats_mutex_;
  EdgeNodeStats stats_ GUARDED_BY(stats_mutex_);
};

}  // namespace smd::sparkplug
