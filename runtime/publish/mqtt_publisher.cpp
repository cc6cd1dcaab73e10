#include "publish/mqtt_publisher.h"

#include <json/writer.h>
#include <mosquitto.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/rate_limited_report.h"
#include "records/message_lines.h"
#include "records/published_record.h"
#include "records/record_time.h"

namespace smd_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Records handed to the broker and not yet acknowledged, over all devices:
// enough to keep a local broker busy, few enough to repeat after a kill.
constexpr int kWindow = 256;
// Rows read from the history in one query.
constexpr int kBatch = 256;
// The window is topped up once this many have been acknowledged: a wake-up
// per PUBACK costs more than it brings, and a wait for half the window
// leaves the line idle long enough for the broker's Nagle delay to stall the
// acknowledgements (nothing of ours to carry the TCP ACK back).
constexpr int kRefill = 16;
// How long newly committed rows wait for more to join them; what a live
// record's latency grows by at most.
constexpr auto kLinger = std::chrono::milliseconds(10);
// The fallback for a missed wake-up: each device's newest seq is read this
// often, which also refreshes the outbox depth.
constexpr auto kPollEvery = std::chrono::seconds(2);
constexpr auto kBoundsEvery = std::chrono::seconds(10);
// Acknowledged seqs are saved at most this often: a kill repeats at most
// this much of what the broker already had.
constexpr auto kSaveEvery = std::chrono::milliseconds(100);
// The orderly end waits this long for the last records and the offline
// statuses, and only while the broker is there.
constexpr auto kDrainBound = std::chrono::seconds(2);
constexpr auto kOfflineBound = std::chrono::seconds(1);
// Alarms kept while the broker is away; older ones are dropped and counted.
constexpr std::size_t kMaxQueuedAlarms = 1000;
constexpr auto kRepeatReport = std::chrono::seconds(60);

void write_line(const std::string& line, LogLevel level = LogLevel::warn) { log(level, line); }

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string host_status(const std::string& status, const std::string& client_id,
                        const std::string& cause) {
  return host_status_line(status, client_id, cause, status == "online" ? utc_now() : "");
}

}  // namespace

// Dropped records and alarms, per device and cause: the first drop at once,
// then the count gathered over a minute, and what is left at the end. Lines
// are gathered under the publisher's mutex and written outside it, so a slow
// standard error never holds up a bus thread.
class MqttPublisher::DropReport {
 public:
  void dropped(std::uint32_t data_id, const std::string& cause, std::int64_t first,
               std::int64_t last) {
    Entry& e = entries_[{data_id, cause}];
    if (e.count == 0) e.first = first;
    e.count += last - first + 1;
    e.last = last;
    if (e.report.occurred(cause).report) add_line(data_id, cause, e);
  }
  void note(std::string line) { lines_.push_back(std::move(line)); }
  void flush() {
    for (auto& [key, e] : entries_) {
      if (e.count > 0) add_line(key.first, key.second, e);
    }
  }
  std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }

 private:
  struct Entry {
    std::int64_t count = 0, first = 0, last = 0;
    RateLimitedReport report{kRepeatReport};
  };
  void add_line(std::uint32_t data_id, const std::string& cause, Entry& e) {
    lines_.push_back("mqtt outbox: device " + std::to_string(data_id) + ": " +
                     std::to_string(e.count) + " unsent records dropped (seq " +
                     std::to_string(e.first) + ".." + std::to_string(e.last) + "): " + cause +
                     "; they stay in the history database, consumers see the gap in seq");
    e.count = 0;
  }
  std::map<std::pair<std::uint32_t, std::string>, Entry> entries_;
  std::vector<std::string> lines_;
};

std::string mqtt_device_topic(const std::string& prefix, std::uint32_t data_id,
                              const char* kind) {
  return prefix + "/" + std::to_string(data_id) + "/" + kind;
}

std::string mqtt_host_status_topic(const std::string& prefix, const std::string& client_id) {
  return prefix + "/host/" + client_id + "/status";
}

std::string mqtt_record_payload(std::uint32_t data_id, std::int64_t seq, const OutboxRow& row) {
  PublishedRecord record = saved_record(data_id, row.record_type, row.record, row.time);
  record.restored = row.restored;
  const std::string line = record.json();
  std::string head = "{\"seq\":" + std::to_string(seq) + ",";
  if (row.restored_from_seq)
    head += "\"restoredFrom\":" + std::to_string(*row.restored_from_seq) + ",";
  return head + line.substr(1);
}

MqttPublisher::MqttPublisher(const HostConfig& config)
    : config_(*config.mqtt), drops_(std::make_unique<DropReport>()) {
  for (const DeviceConfig& device : config.devices) {
    Stream& s = streams_[device.data_id];
    s.data_id = device.data_id;
    s.record_topic = mqtt_device_topic(config_.topic_prefix, device.data_id, "record");
    s.status_topic = mqtt_device_topic(config_.topic_prefix, device.data_id, "status");
    s.alarm_topic = mqtt_device_topic(config_.topic_prefix, device.data_id, "alarm");
  }
  const MqttConnection::Will will{
      mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
      host_status("offline", config_.client_id, "connection lost")};
  MqttConnection::Listener& listener = *this;
  connection_ = std::make_unique<MqttConnection>(config_, config.path, will, listener);
}

MqttPublisher::~MqttPublisher() { stop(); }

void MqttPublisher::start(const std::string& history_path) {
  outbox_ = Outbox::open(history_path);
  for (auto& [id, s] : streams_) {
    s.acked = s.saved_acked = s.handed = outbox_->acked(id);
    s.newest = outbox_->newest_seq(id);
    queue(s);
  }
  apply_bounds();
  write_reports();
  const auto now = Clock::now();
  next_poll_ = now + kPollEvery;
  next_bounds_ = now + kBoundsEvery;
  connection_->start();
  thread_ = std::thread(&MqttPublisher::run, this);
}

// Under the mutex.
void MqttPublisher::queue(Stream& stream) {
  if (stream.queued) return;
  stream.queued = true;
  active_.push_back(&stream);
}

// Under the mutex.
void MqttPublisher::queue_status(Stream& stream) {
  if (stream.status_due || !stream.status) return;
  stream.status_due = true;
  statuses_due_.push_back(&stream);
}

void MqttPublisher::record_committed(std::uint32_t data_id) {
  auto it = streams_.find(data_id);
  if (it == streams_.end()) return;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    it->second.more = true;
    queue(it->second);
    first = !committed_flag_;
    committed_flag_ = true;
  }
  // Only the first commit of a batch costs the bus thread a wake-up call.
  if (first) wake_.notify_one();
}

void MqttPublisher::device_status(std::uint32_t data_id, const std::string& line) {
  auto it = streams_.find(data_id);
  if (it == streams_.end()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    it->second.status = line;
    queue_status(it->second);
    wake_flag_ = true;
  }
  wake_.notify_one();
}

void MqttPublisher::device_alarm(std::uint32_t data_id, const std::string& line) {
  auto it = streams_.find(data_id);
  if (it == streams_.end()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (alarms_.size() >= kMaxQueuedAlarms) {
      alarms_.pop_front();
      if (stats_.alarms_dropped++ == 0) {
        drops_->note("mqtt: more than " + std::to_string(kMaxQueuedAlarms) +
                     " alarms wait for the broker; the oldest are dropped (counted in the summary)");
      }
    }
    alarms_.push_back(Event{it->second.alarm_topic, line, false});
    wake_flag_ = true;
  }
  wake_.notify_one();
}

void MqttPublisher::on_connected() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    host_online_due_ = true;
    // Retained statuses again: a broker restarted without persistence lost them.
    for (auto& [id, s] : streams_) {
      queue_status(s);
      if (s.more || !s.ready.empty()) queue(s);
    }
    wake_flag_ = true;
  }
  wake_.notify_one();
}

void MqttPublisher::on_disconnected() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    wake_flag_ = true;
  }
  wake_.notify_one();
}

void MqttPublisher::on_delivered(int mid) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(mid);
    if (it == pending_.end()) {
      early_.insert(mid);
      return;
    }
    const Pending pending = it->second;
    pending_.erase(it);
    const bool was_dirty = progress_dirty_;
    if (pending.stream == nullptr) {
      --events_in_flight_;
      wake = events_in_flight_ == 0;
    } else {
      --records_in_flight_;
      acknowledge(*pending.stream, pending.seq);
      // A backlog held back by a full window is topped up every kRefill
      // acknowledgements; live records wait for their commits' wake-up (and
      // its gathering). Wake up too when the first one since a save needs
      // saving, and for the orderly end's drain.
      wake = (window_blocked_ && records_in_flight_ <= kWindow - kRefill) ||
             (!was_dirty && progress_dirty_) || (stop_requested_ && records_in_flight_ == 0);
      if (wake) window_blocked_ = false;
    }
    if (wake) wake_flag_ = true;
  }
  if (wake) wake_.notify_one();
}

// Under the mutex. The acknowledged seq moves only over an unbroken run.
void MqttPublisher::acknowledge(Stream& stream, std::int64_t seq) {
  auto it = stream.in_flight.find(seq);
  if (it == stream.in_flight.end()) return;  // skipped by a bound meanwhile
  it->second = true;
  ++stats_.records_acknowledged;
  while (!stream.in_flight.empty() && stream.in_flight.begin()->second) {
    stream.acked = std::max(stream.acked, stream.in_flight.begin()->first);
    stream.in_flight.erase(stream.in_flight.begin());
    progress_dirty_ = true;
  }
}

// Under the mutex: everything up to `floor` counts as done, unsent.
void MqttPublisher::skip_to(Stream& stream, std::int64_t floor, const std::string& cause) {
  if (floor <= stream.acked) return;
  const std::int64_t first = stream.acked + 1;
  stats_.records_dropped += static_cast<std::uint64_t>(floor - stream.acked);
  drops_->dropped(stream.data_id, cause, first, floor);
  stream.acked = floor;
  stream.handed = std::max(stream.handed, floor);
  stream.in_flight.erase(stream.in_flight.begin(), stream.in_flight.upper_bound(floor));
  while (!stream.ready.empty() && stream.ready.front().first <= floor) stream.ready.pop_front();
  progress_dirty_ = true;
}

void MqttPublisher::report_store_error(const std::string& what) {
  if (what == last_store_error_) return;
  last_store_error_ = what;
  write_line(what + "; publishing retries", LogLevel::error);
}

void MqttPublisher::poll_history() {
  for (auto& [id, s] : streams_) {
    const std::int64_t newest = outbox_->newest_seq(id);
    std::lock_guard<std::mutex> lock(mutex_);
    s.newest = newest;
    if (newest > s.handed) {
      s.more = true;
      queue(s);
    }
  }
}

void MqttPublisher::apply_bounds() {
  const std::int64_t cutoff =
      outbox_->age_cutoff(std::int64_t{config_.outbox_max_age_hours} * 3600);
  for (auto& [id, s] : streams_) {
    std::int64_t acked = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      acked = s.acked;
    }
    const std::int64_t newest = outbox_->newest_seq(id);
    std::int64_t by_count = acked;
    if (newest - acked > config_.outbox_max_records) by_count = newest - config_.outbox_max_records;
    // Rows are saved in seq order, so the old ones are the first ones.
    std::int64_t by_age = by_count;
    std::int64_t oldest_kept = 0;
    // The oldest unsent row alone first: it is young in all but an outage.
    for (int limit = 1;; limit = kBatch) {
      const std::vector<OutboxRow> rows = outbox_->rows_after(id, by_age, limit, false);
      auto young = std::find_if(rows.begin(), rows.end(),
                                [&](const OutboxRow& row) { return row.saved_at >= cutoff; });
      if (young != rows.begin()) by_age = std::prev(young)->seq;
      if (young != rows.end()) {
        oldest_kept = young->saved_at;
        break;
      }
      if (rows.size() < static_cast<std::size_t>(limit)) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    s.newest = newest;
    s.oldest_unsent_saved_at = oldest_kept;
    skip_to(s, by_count,
            "more than " + std::to_string(config_.outbox_max_records) +
                " waited (publish.mqtt.outbox.maxRecords)");
    skip_to(s, by_age,
            "older than " + std::to_string(config_.outbox_max_age_hours) +
                " h (publish.mqtt.outbox.maxAgeHours)");
  }
}

bool MqttPublisher::publish_event(const Event& event) {
  int mid = 0;
  const int rc = connection_->publish(event.topic, event.payload, config_.qos, event.retain, mid);
  std::lock_guard<std::mutex> lock(mutex_);
  if (rc != MOSQ_ERR_SUCCESS) return rc != MOSQ_ERR_NO_CONN;  // refused for good: not retried
  if (!early_.erase(mid)) {
    pending_[mid] = Pending{};
    ++events_in_flight_;
  }
  return true;
}

void MqttPublisher::send_events() {
  std::deque<Event> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) return;
    if (host_online_due_) {
      due.push_back(Event{mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
                          host_status("online", config_.client_id, ""), true});
      host_online_due_ = false;
    }
    for (Stream* s : statuses_due_) {
      due.push_back(Event{s->status_topic, *s->status, true});
      s->status_due = false;
    }
    statuses_due_.clear();
    while (!alarms_.empty()) {
      due.push_back(std::move(alarms_.front()));
      alarms_.pop_front();
    }
  }
  while (!due.empty()) {
    if (!publish_event(due.front())) break;
    due.pop_front();
  }
  // Not connected after all: the alarms left wait, in order, for the
  // reconnection, which marks the statuses due again.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = due.rbegin(); it != due.rend(); ++it) {
    if (!it->retain) alarms_.push_front(std::move(*it));
  }
}

void MqttPublisher::send_records() {
  for (;;) {
    Stream* s = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_ || active_.empty()) return;
      if (records_in_flight_ >= kWindow) {
        window_blocked_ = true;
        return;
      }
      s = active_.front();
      active_.pop_front();
      s->queued = false;
    }
    // A quantum per turn, so one device's backlog does not hold up the others.
    if (send_from(*s, kBatch)) {
      std::lock_guard<std::mutex> lock(mutex_);
      queue(*s);
    }
  }
}

// Publishes up to `quantum` records of the stream; true if it may have more.
// Payloads are made when their rows are read, while the window is full, so
// a top-up after acknowledgements is only the handing over.
bool MqttPublisher::send_from(Stream& s, int quantum) {
  for (int sent = 0; sent < quantum;) {
    bool read = false;
    std::int64_t seq = 0;
    std::string payload;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_) return true;
      if (records_in_flight_ >= kWindow) {
        window_blocked_ = true;
        return true;
      }
      if (s.ready.empty()) {
        if (!s.more) return false;
        // Cleared before the read, so a commit during it sets it again.
        s.more = false;
        read = true;
      } else {
        seq = s.ready.front().first;
        payload = std::move(s.ready.front().second);
        s.ready.pop_front();
        if (seq <= s.acked) continue;  // skipped by a bound meanwhile
        s.in_flight.emplace(seq, false);
        ++records_in_flight_;
      }
    }
    if (read) {
      const std::vector<OutboxRow> rows = outbox_->rows_after(s.data_id, s.handed, kBatch);
      std::vector<std::pair<std::int64_t, std::string>> made;
      made.reserve(rows.size());
      for (const OutboxRow& row : rows) {
        if (row.seq <= s.handed) continue;
        made.emplace_back(row.seq,
                          mqtt_record_payload(s.data_id, row.seq, row));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (rows.size() == static_cast<std::size_t>(kBatch)) s.more = true;
      for (auto& entry : made) s.ready.push_back(std::move(entry));
      if (s.ready.empty()) return s.more;
      s.handed = s.ready.back().first;
      continue;
    }
    ++sent;
    int mid = 0;
    const int rc = connection_->publish(s.record_topic, payload, config_.qos, false, mid);
    std::lock_guard<std::mutex> lock(mutex_);
    if (rc == MOSQ_ERR_SUCCESS) {
      ++stats_.records_published;
      if (early_.erase(mid) != 0) {
        --records_in_flight_;
        acknowledge(s, seq);
      } else {
        pending_[mid] = Pending{&s, seq};
      }
      continue;
    }
    --records_in_flight_;
    if (rc == MOSQ_ERR_NO_CONN) {
      // The connection went between the check and the call (QoS 0).
      s.in_flight.erase(seq);
      s.ready.emplace_front(seq, std::move(payload));
      return true;
    }
    // A record libmosquitto will never take would block its device's stream
    // for good: it counts as done, dropped, and the stream goes on.
    s.in_flight[seq] = true;
    ++stats_.records_dropped;
    drops_->dropped(s.data_id, std::string("refused by libmosquitto: ") + mosquitto_strerror(rc),
                    seq, seq);
    while (!s.in_flight.empty() && s.in_flight.begin()->second) {
      s.acked = std::max(s.acked, s.in_flight.begin()->first);
      s.in_flight.erase(s.in_flight.begin());
      progress_dirty_ = true;
    }
  }
  return true;
}

void MqttPublisher::save_progress() {
  std::vector<std::pair<std::uint32_t, std::int64_t>> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!progress_dirty_) return;
    progress_dirty_ = false;
    for (auto& [id, s] : streams_) {
      if (s.acked > s.saved_acked) changed.emplace_back(id, s.acked);
    }
  }
  try {
    outbox_->save_progress(changed);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_dirty_ = true;
    throw;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, seq] : changed) {
    Stream& s = streams_[id];
    s.saved_acked = std::max(s.saved_acked, seq);
  }
  last_save_ = Clock::now();
}

void MqttPublisher::cycle(bool final_drain) {
  try {
    const auto now = Clock::now();
    if (now >= next_poll_) {
      poll_history();
      next_poll_ = now + kPollEvery;
    }
    if (!final_drain && now >= next_bounds_) {
      apply_bounds();
      next_bounds_ = now + kBoundsEvery;
    }
    send_events();
    send_records();
    if (final_drain || Clock::now() - last_save_ >= kSaveEvery) save_progress();
    last_store_error_.clear();
  } catch (const StoreError& e) {
    report_store_error(e.what());
  }
  write_reports();
}

void MqttPublisher::write_reports() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines = drops_->take_lines();
  }
  for (const std::string& line : lines) write_line(line);
}

// Under the mutex.
bool MqttPublisher::work_waiting() const {
  return records_in_flight_ > 0 || !alarms_.empty() || !active_.empty() ||
         !statuses_due_.empty() || host_online_due_;
}

void MqttPublisher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_) {
    // A pending save shortens the wait, so progress is not left unsaved.
    const auto until = progress_dirty_ ? std::min(next_poll_, last_save_ + kSaveEvery) : next_poll_;
    wake_.wait_until(lock, until,
                     [&] { return wake_flag_ || committed_flag_ || stop_requested_; });
    if (committed_flag_ && !wake_flag_) {
      // New rows alone: let the rounds of the next few milliseconds join
      // them, so a busy host publishes in batches, not a wake-up per record.
      wake_.wait_for(lock, kLinger, [&] { return wake_flag_ || stop_requested_; });
    }
    wake_flag_ = false;
    committed_flag_ = false;
    if (stop_requested_) break;
    lock.unlock();
    cycle(false);
    lock.lock();
  }
  lock.unlock();
  finish();
}

void MqttPublisher::finish() {
  // The last committed rows, while the broker is there to take them.
  const auto drain_until = Clock::now() + kDrainBound;
  next_poll_ = Clock::now();
  for (;;) {
    cycle(true);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connected_ || !work_waiting()) break;
    if (!wake_.wait_until(lock, drain_until, [&] { return wake_flag_; })) break;
    wake_flag_ = false;
    next_poll_ = Clock::now() + kPollEvery;
  }
  // Offline, in words, for every device and the host; the broker keeps them.
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected = connected_;
  }
  if (connected) {
    const std::string time = clock_text(SystemClock::now());
    for (auto& [id, s] : streams_) {
      publish_event(Event{s.status_topic, stopped_status_line(id, time), true});
    }
    publish_event(Event{mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
                        host_status("offline", config_.client_id, "stopped"), true});
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, kOfflineBound, [&] { return events_in_flight_ == 0 || !connected_; });
  }
  try {
    save_progress();
  } catch (const StoreError& e) {
    write_line(std::string(e.what()) + "; records acknowledged since the last save go out again");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drops_->flush();
  }
  write_reports();
}

void MqttPublisher::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_one();
  thread_.join();
  connection_->stop(std::chrono::seconds(1));
}

PublishStats MqttPublisher::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  PublishStats stats = stats_;
  stats.connected = connected_;
  std::int64_t oldest = 0;
  for (const auto& [id, s] : streams_) {
    stats.unsent += std::max<std::int64_t>(0, s.newest - s.acked);
    if (s.newest > s.acked && s.oldest_unsent_saved_at > 0 &&
        (oldest == 0 || s.oldest_unsent_saved_at < oldest)) {
      oldest = s.oldest_unsent_saved_at;
    }
  }
  if (oldest > 0) {
    stats.oldest_unsent_age_s =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) - oldest);
  }
  return stats;
}

std::string MqttPublisher::summary() const {
  const PublishStats s = stats();
  std::string line = connection_->where() + ": " + std::to_string(s.records_acknowledged) +
                     " records acknowledged, " + std::to_string(s.unsent) +
                     " waiting in the history for the next run";
  if (s.records_dropped > 0) {
    line += ", " + std::to_string(s.records_dropped) + " dropped unsent by the outbox bounds";
  }
  if (s.alarms_dropped > 0) line += ", " + std::to_string(s.alarms_dropped) + " alarms dropped";
  return line;
}

}  // namespace smd_runtime
