#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "publish/mqtt_connection.h"
#include "store/outbox.h"

// Upward publishing over MQTT with store-and-forward. A record reaches the
// broker only from the history database: the publisher reads each device's
// rows above its acknowledged seq, oldest first, keeps a bounded number in
// flight and raises the acknowledged seq only over an unbroken run of
// PUBACKs, saving it in mqtt_progress. So a broker that is away, or a host
// that is killed, costs nothing but repeats of what was not acknowledged.
// Status and alarm lines are published as they happen (status retained) and
// are not stored: a status is resent on every reconnection, alarms wait in a
// bounded queue while the broker is away.
//
// Topics: <prefix>/<dataId>/record, <prefix>/<dataId>/status (retained),
// <prefix>/<dataId>/alarm, <prefix>/host/<clientId>/status (retained, with
// a last will saying "offline").
namespace smd_runtime {

struct PublishStats {
  bool connected = false;
  std::uint64_t records_published = 0;     // handed to the broker, repeats included
  std::uint64_t records_acknowledged = 0;  // PUBACKs (QoS 1) or writes (QoS 0)
  std::uint64_t records_dropped = 0;       // skipped unsent by the outbox bounds
  std::uint64_t alarms_dropped = 0;        // did not fit in the queue while away
  std::int64_t unsent = 0;                 // outbox depth, as of the last poll
  std::int64_t oldest_unsent_age_s = 0;    // 0 when nothing waits
};

std::string mqtt_device_topic(const std::string& prefix, std::uint32_t data_id,
                              const char* kind);
std::string mqtt_host_status_topic(const std::string& prefix, const std::string& client_id);
// The record's JSON line, as the records output and the history command
// write it, with its place in the device's stream in front:
// {"seq":12,"type":"record","dataId":7,"recordType":5050,...,"record":"<hex>"}.
std::string mqtt_record_payload(std::uint32_t data_id, std::int64_t seq, const OutboxRow& row);

class MqttPublisher final : private MqttConnection::Listener {
 public:
  // Checks the settings (TLS files, password file): ConfigError. Nothing is
  // opened or connected yet.
  explicit MqttPublisher(const HostConfig& config);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Opens the outbox on the history file (created by the run before) and
  // starts publishing. StoreError naming the file.
  void start(const std::string& history_path);

  // Any thread, never blocking: a row of the device was committed.
  void record_committed(std::uint32_t data_id);
  void device_status(std::uint32_t data_id, const std::string& line);
  void device_alarm(std::uint32_t data_id, const std::string& line);

  // Orderly end: a short drain while the broker is there, the devices and the
  // host reported offline, progress saved, DISCONNECT.
  void stop();

  PublishStats stats() const;
  std::string summary() const;

 private:
  struct Stream {
    std::uint32_t data_id = 0;
    std::string record_topic, status_topic, alarm_topic;
    std::int64_t acked = 0;        // at or below: acknowledged or skipped
    std::int64_t saved_acked = 0;  // as in mqtt_progress
    std::int64_t handed = 0;       // highest seq read for publishing
    std::int64_t newest = 0;       // newest seq in the history, as of the last poll
    std::int64_t oldest_unsent_saved_at = 0;
    std::map<std::int64_t, bool> in_flight;  // seq -> acknowledged
    std::deque<std::pair<std::int64_t, std::string>> ready;  // seq, payload: read, not published
    bool more = true;                        // rows may wait above `handed`
    bool queued = false;  // in active_
    std::optional<std::string> status;
    bool status_due = false;  // in statuses_due_
  };
  struct Pending {
    Stream* stream = nullptr;  // null: a status or alarm
    std::int64_t seq = 0;
  };
  struct Event {
    std::string topic;
    std::string payload;
    bool retain = false;
  };
  class DropReport;

  void on_connected() override;
  void on_disconnected() override;
  void on_delivered(int mid) override;

  void run();
  void cycle(bool final_drain);
  void poll_history();
  void apply_bounds();
  void send_events();
  void send_records();
  bool send_from(Stream& stream, int quantum);
  void queue(Stream& stream);
  void queue_status(Stream& stream);
  bool publish_event(const Event& event);
  void acknowledge(Stream& stream, std::int64_t seq);
  void skip_to(Stream& stream, std::int64_t floor, const std::string& cause);
  void save_progress();
  bool work_waiting() const;
  void report_store_error(const std::string& what);
  void finish();
  void write_reports();

  const MqttConfig config_;
  std::map<std::uint32_t, Stream> streams_;  // fixed after construction
  std::unique_ptr<MqttConnection> connection_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<DropReport> drops_;

  mutable std::mutex mutex_;  // guards what the threads share below and in streams_
  std::condition_variable wake_;
  bool wake_flag_ = false;
  bool committed_flag_ = false;
  bool window_blocked_ = false;  // records wait for room in the window
  bool stop_requested_ = false;
  bool connected_ = false;
  bool host_online_due_ = false;
  bool progress_dirty_ = false;
  std::unordered_map<int, Pending> pending_;  // by message id
  std::unordered_set<int> early_;             // acknowledged before publish() returned
  int records_in_flight_ = 0;
  int events_in_flight_ = 0;
  std::deque<Event> alarms_;
  std::deque<Stream*> active_;         // streams that may have records to send
  std::deque<Stream*> statuses_due_;
  PublishStats stats_;

  std::chrono::steady_clock::time_point next_poll_{};
  std::chrono::steady_clock::time_point next_bounds_{};
  std::chrono::steady_clock::time_point last_save_{};
  std::string last_store_error_;
  std::thread thread_;
};

}  // namespace smd_runtime
