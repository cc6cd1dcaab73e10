#include "publish/publish_loop.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "publish/mqtt_messages.h"

namespace smd_runtime {

namespace {

// With nothing else due, the socket is still serviced this often, for the
// keep-alive.
constexpr auto kServiceEvery = std::chrono::milliseconds(250);

std::string seconds_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

PublishLoop::PublishLoop(const HostConfig& config, const MqttPublisherOptions& options,
                         PublisherInbox& inbox)
    : config_(*config.mqtt),
      options_(options),
      inbox_(inbox),
      pace_(config_.max_records_per_second),
      connection_(
          config_, config.path,
          MqttConnection::Will{
              mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
              mqtt_host_status("offline", config_.client_id, "connection lost", std::nullopt)}),
      failures_(connection_.where(), options.repeat_report, options.longest_retry,
                config_.tls.has_value()),
      drops_(options.repeat_report),
      delay_(options.first_retry),
      window_(options.first_window) {
  std::vector<std::uint32_t> ids;
  for (const DeviceConfig& device : config.devices) {
    add_stream(device.data_id);
    ids.push_back(device.data_id);
  }
  stream_set_ = StreamSet(ids);
}

PublishLoop::Stream& PublishLoop::add_stream(std::uint32_t data_id) {
  Stream& s = streams_[data_id];
  s.data_id = data_id;
  s.record_topic = mqtt_device_topic(config_.topic_prefix, data_id, "record");
  s.status_topic = mqtt_device_topic(config_.topic_prefix, data_id, "status");
  s.alarm_topic = mqtt_device_topic(config_.topic_prefix, data_id, "alarm");
  unopened_.insert(data_id);
  return s;
}

// Each new stream from its acknowledged seq on, as the history has it; one
// the history cannot answer for now is tried again on the next pass.
void PublishLoop::open_streams() {
  for (auto it = unopened_.begin(); it != unopened_.end();) {
    Stream& s = streams_.at(*it);
    const std::int64_t acked = outbox_->acked(s.data_id);
    s.newest = outbox_->newest_seq(s.data_id);
    s.window = PublishWindow(acked);
    s.read_upto = s.saved_acked = acked;
    s.more = true;
    s.opened = true;
    queue(s);
    it = unopened_.erase(it);
  }
}

// A reload's devices: the added ones get a stream at once (their statuses
// may follow in this very take), opened from the history in the next pass;
// the removed ones send what they saved before they are said to be gone.
void PublishLoop::follow(const std::vector<std::uint32_t>& data_ids) {
  const StreamSet::Change change = stream_set_.follow(data_ids, std::chrono::system_clock::now());
  for (std::uint32_t id : change.opened) add_stream(id);
  for (std::uint32_t id : change.retiring) {
    leaving_.insert(id);
    // Read again: the last rounds' rows may have been committed since.
    Stream& s = streams_.at(id);
    s.more = true;
    queue(s);
  }
  for (std::uint32_t id : change.resumed) leaving_.erase(id);
}

bool PublishLoop::rows_done(const Stream& s) const {
  return s.opened && !s.more && s.ready.empty() && s.window.in_flight() == 0 &&
         s.window.acked() >= std::max(s.newest, s.read_upto);
}

// A removed device whose rows are all acknowledged: its retained status says
// it is gone, after its last record, as a status it keeps on reconnections.
void PublishLoop::retire_drained() {
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    Stream& s = streams_.at(*it);
    if (!stream_set_.drained(s.data_id, rows_done(s))) {
      ++it;
      continue;
    }
    s.status = mqtt_removed_device_status(s.data_id, *stream_set_.removed_at(s.data_id));
    queue_status(s);
    it = leaving_.erase(it);
  }
}

PublishLoop::~PublishLoop() = default;

void PublishLoop::open(const std::string& history_path, ProgressSink progress) {
  outbox_ = Outbox::open(history_path);
  progress_sink_ = std::move(progress);
  open_streams();
  apply_bounds();
  write_reports();
  publish_stats();
  const auto now = Clock::now();
  next_poll_ = now + options_.poll_history_every;
  next_bounds_ = now + options_.bounds_every;
  next_backlog_ = now + options_.backlog_report_every;
  retry_at_ = now;
}

void PublishLoop::run() {
  while (!stop_seen_) pass(Clock::time_point::max());
  finish();
}

// One round: a connection attempt when one is due, one poll() over the
// inbox and the socket, then whatever that and the timers made due.
void PublishLoop::pass(Clock::time_point cap) {
  auto now = Clock::now();
  if (link_ == Link::down && !stopping_ && now >= retry_at_) attempt();
  pollfd fds[1 + MqttConnection::kPollEntries] = {};
  nfds_t count = 1;
  const bool watch_inbox = !linger_until_;
  fds[0] = pollfd{watch_inbox ? inbox_.fd() : -1, POLLIN, 0};
  const bool watch_link = link_ != Link::down;
  if (watch_link) {
    connection_.poll_set(fds + 1);
    count += MqttConnection::kPollEntries;
  }
  now = Clock::now();
  const auto until = next_deadline(now, cap);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
  const int timeout_ms = until <= now ? 0 : static_cast<int>(wait.count()) + 1;
  if (::poll(fds, count, timeout_ms) < 0 && errno != EINTR) {
    log(LogLevel::error, std::string("mqtt: poll failed: ") + std::strerror(errno));
  }
  now = Clock::now();
  if (watch_inbox && fds[0].revents != 0) {
    // New rows alone: let the rounds of the next few milliseconds join them,
    // so a busy host publishes in batches, not a wake-up per record.
    if (inbox_.urgent() || stopping_ || options_.linger.count() == 0) {
      take_inbox();
    } else {
      linger_until_ = now + options_.linger;
    }
  }
  if (linger_until_ && (now >= *linger_until_ || inbox_.urgent())) {
    linger_until_.reset();
    take_inbox();
  }
  if (watch_link && link_ != Link::down) service(fds + 1);
  try {
    open_streams();
    timers();
    if (link_ == Link::up) {
      send_events();
      send_records();
      connection_.forward();
    }
    handle_events();
    retire_drained();
    if (progress_dirty_ && (stopping_ || Clock::now() - last_save_ >= options_.save_every)) {
      save_progress();
    }
    last_store_error_.clear();
  } catch (const StoreError& e) {
    report_store_error(e.what());
  }
  write_reports();
  publish_stats();
}

PublishLoop::Clock::time_point PublishLoop::next_deadline(Clock::time_point now,
                                                          Clock::time_point cap) const {
  Clock::time_point until = std::min(cap, now + kServiceEvery);
  if (link_ == Link::down && !stopping_) until = std::min(until, retry_at_);
  if (linger_until_) until = std::min(until, *linger_until_);
  until = std::min(until, next_poll_);
  if (!stopping_) until = std::min({until, next_bounds_, next_backlog_});
  if (progress_dirty_) until = std::min(until, last_save_ + options_.save_every);
  if (link_ == Link::up && records_in_flight_ + events_in_flight_ > 0) {
    until = std::min(until, last_progress_ + options_.ack_deadline);
  }
  // Records held back by the pace: woken when the next one may go.
  if (link_ == Link::up && pace_held_) until = std::min(until, pace_.next_allowed(now));
  return until;
}

void PublishLoop::attempt() {
  BrokerFailure failure;
  if (connection_.connect(failure)) {
    link_ = Link::connecting;
    connected_at_ = Clock::now();
    packets_in_ = 0;
    return;
  }
  link_ = Link::down;
  failures_.failed(failure.text, failure.kind);
  retry_at_ = Clock::now() + delay_;
  delay_ = std::min(delay_ * 2, options_.longest_retry);
}

void PublishLoop::service(const pollfd* fds) {
  const auto up_s =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connected_at_).count();
  const std::uint64_t allowed = allowance_.limit(packets_in_, up_s, config_.keep_alive_s);
  BrokerFailure failure;
  bool over = false;
  const bool alive = connection_.service(fds, allowed, failure, over);
  handle_events();
  if (over) {
    lost("the broker sent more than " + std::to_string(allowed) + " bytes against " +
         std::to_string(packets_in_) +
         " acknowledgements, more than a publisher is ever sent (an oversized or "
         "unrequested packet); the connection is dropped before it fills our memory");
  } else if (!alive) {
    lost(failure.text, failure.kind);
  }
}

void PublishLoop::handle_events() {
  for (const MqttConnection::Event& event : connection_.take_events()) {
    switch (event.kind) {
      case MqttConnection::Event::Kind::connected: {
        link_ = Link::up;
        ++packets_in_;
        failures_.connected();
        last_progress_ = round_started_ = Clock::now();
        round_acked_ = 0;
        last_round_rate_ = 0;
        growing_ = true;
        host_online_due_ = true;
        // Retained statuses again: a broker restarted without persistence
        // lost them. One still in flight is sent again by libmosquitto.
        for (auto& [id, s] : streams_) {
          if (s.status_mid == 0) queue_status(s);
          if (s.more || !s.ready.empty()) queue(s);
        }
        break;
      }
      case MqttConnection::Event::Kind::refused:
        ++packets_in_;
        break;
      case MqttConnection::Event::Kind::delivered: {
        auto it = pending_.find(event.value);
        if (it == pending_.end()) break;
        const Pending pending = it->second;
        pending_.erase(it);
        // At QoS 0 this was our own write; only a PUBACK came from the broker.
        if (config_.qos > 0) ++packets_in_;
        last_progress_ = Clock::now();
        acknowledged(pending);
        break;
      }
    }
  }
}

void PublishLoop::acknowledged(const Pending& pending) {
  if (pending.kind != Kind::record) {
    --events_in_flight_;
    if (pending.kind == Kind::status && pending.stream != nullptr) pending.stream->status_mid = 0;
    return;
  }
  --records_in_flight_;
  bytes_in_flight_ -= pending.bytes;
  Stream& s = *pending.stream;
  const std::int64_t before = s.window.acked();
  if (!s.window.acknowledge(pending.seq)) return;  // skipped by a bound meanwhile
  ++records_acknowledged_;
  if (s.window.acked() != before) progress_dirty_ = true;
  if (++round_acked_ >= window_) size_window();
}

// A window's worth acknowledged: one round trip's measure. While records
// waited for room, a doubled window that brought more than a third more
// acknowledgements per second is kept and doubled again; one that did not
// is where the link (or the broker) is the limit, so growing stops there,
// back at the smaller size if the larger one did worse: libmosquitto walks
// its list of messages in flight for every publish and acknowledgement, so
// a window is grown only while it pays.
void PublishLoop::size_window() {
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - round_started_).count();
  const double rate = elapsed > 0 ? static_cast<double>(round_acked_) / elapsed : 0;
  if (window_limited_ && growing_) {
    if (last_round_rate_ == 0 || rate > 1.33 * last_round_rate_) {
      last_round_rate_ = rate;
      window_ = std::min(window_ * 2, options_.largest_window);
    } else {
      growing_ = false;
      if (rate < last_round_rate_) window_ = std::max(options_.first_window, window_ / 2);
    }
  }
  round_acked_ = 0;
  round_started_ = now;
  window_limited_ = false;
}

void PublishLoop::lost(const std::string& cause, FailureKind kind) {
  const bool was_up = link_ == Link::up;
  link_ = Link::down;
  failures_.failed(was_up && cause != "connection lost" ? "connection lost: " + cause : cause,
                   kind);
  if (was_up) {
    delay_ = options_.first_retry;
    window_ = std::max(options_.first_window, window_ / 2);
  }
  retry_at_ = Clock::now() + delay_;
  delay_ = std::min(delay_ * 2, options_.longest_retry);
  if (config_.qos > 0) return;
  // At QoS 0 libmosquitto keeps nothing: what it had not written yet is
  // gone, so it is read from the history again.
  for (auto& [id, s] : streams_) {
    s.window = PublishWindow(s.window.acked());
    s.read_upto = s.window.acked();
    s.ready.clear();
    s.more = true;
    s.status_mid = 0;
    queue(s);
  }
  pending_.clear();
  records_in_flight_ = events_in_flight_ = bytes_in_flight_ = 0;
}

// Ends a connection that misbehaves, as if it was lost: what is in flight
// goes again on the next one.
void PublishLoop::cut_off(const std::string& cause) {
  connection_.drop();
  lost(cause);
}

void PublishLoop::take_inbox() {
  std::size_t room = 0;
  if (link_ == Link::up) {
    const std::size_t held = events_in_flight_ + alarms_.size();
    room = held < options_.max_events_in_flight ? options_.max_events_in_flight - held : 0;
  }
  PublisherInbox::Taken taken = inbox_.take(room);
  for (const std::vector<std::uint32_t>& ids : taken.device_sets) follow(ids);
  for (std::uint32_t id : taken.committed) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    rows_waiting(it->second);
  }
  for (auto& [id, line] : taken.statuses) {
    auto it = streams_.find(id);
    // A removed device's removed status stays its last word.
    if (it == streams_.end() || stream_set_.state(id) == StreamSet::State::removed) continue;
    it->second.status = std::move(line);
    queue_status(it->second);
  }
  for (PublisherInbox::Alarm& alarm : taken.alarms) {
    auto it = streams_.find(alarm.data_id);
    if (it == streams_.end()) continue;
    alarms_.push_back(Event{it->second.alarm_topic, std::move(alarm.line), false, nullptr});
  }
  if (taken.stop) stop_seen_ = true;
}

void PublishLoop::timers() {
  const auto now = Clock::now();
  if (now >= next_poll_) {
    poll_history();
    next_poll_ = now + options_.poll_history_every;
  }
  if (!stopping_ && now >= next_bounds_) {
    apply_bounds();
    next_bounds_ = now + options_.bounds_every;
  }
  if (!stopping_ && now >= next_backlog_) {
    report_backlog();
    next_backlog_ = now + options_.backlog_report_every;
  }
  const std::size_t waiting = records_in_flight_ + events_in_flight_;
  if (link_ == Link::up && waiting > 0 && now - last_progress_ >= options_.ack_deadline) {
    cut_off("no acknowledgement for " + seconds_text(options_.ack_deadline) + " while " +
            std::to_string(waiting) +
            " messages wait for one (the broker takes messages but does not answer); "
            "connecting again");
  }
}

// Rows may wait above read_upto. A removed device's last rounds may be
// committed after its removed status went out: then they go out, and the
// status is said again after them, so it stays the last word.
void PublishLoop::rows_waiting(Stream& stream) {
  stream.more = true;
  queue(stream);
  if (stream_set_.state(stream.data_id) == StreamSet::State::removed) {
    leaving_.insert(stream.data_id);
  }
}

void PublishLoop::queue(Stream& stream) {
  if (stream.queued || !stream.opened) return;
  stream.queued = true;
  active_.push_back(&stream);
}

void PublishLoop::queue_status(Stream& stream) {
  if (stream.status_due || !stream.status) return;
  stream.status_due = true;
  statuses_due_.push_back(&stream);
}

// Whether libmosquitto took a message. At QoS 1 it keeps a message it could
// not write yet (the connection failing under it) and sends it again after
// the reconnection; what it refuses outright it will never take.
PublishLoop::Handed PublishLoop::hand(int rc, int qos) const {
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      return Handed::yes;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
    case MOSQ_ERR_NOT_SUPPORTED:
      return Handed::refused;
    default:
      return qos > 0 && rc != MOSQ_ERR_NO_CONN ? Handed::yes : Handed::not_now;
  }
}

void PublishLoop::note_in_flight() {
  if (records_in_flight_ + events_in_flight_ == 0) last_progress_ = Clock::now();
}

// False when the connection is not there to take it now.
bool PublishLoop::publish_event(const Event& event, Kind kind) {
  int mid = 0;
  const int rc = connection_.publish(event.topic, event.payload, config_.qos, event.retain, mid);
  switch (hand(rc, config_.qos)) {
    case Handed::yes:
      note_in_flight();
      pending_[mid] = Pending{kind, event.stream, 0, 0};
      ++events_in_flight_;
      if (kind == Kind::status && event.stream != nullptr) event.stream->status_mid = mid;
      return true;
    case Handed::refused:
      log(LogLevel::warn, connection_.where() + ": " + event.topic +
                              ": message refused by libmosquitto: " + mosquitto_strerror(rc));
      return true;
    case Handed::not_now:
      break;
  }
  return false;
}

void PublishLoop::send_events() {
  const auto room = [&] { return events_in_flight_ < options_.max_events_in_flight; };
  if (host_online_due_ && room()) {
    const Event online{
        mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
        mqtt_host_status("online", config_.client_id, "", std::chrono::system_clock::now()), true,
        nullptr};
    if (!publish_event(online, Kind::host)) return;
    host_online_due_ = false;
  }
  while (!statuses_due_.empty() && room() && link_ == Link::up) {
    Stream* s = statuses_due_.front();
    if (!publish_event(Event{s->status_topic, *s->status, true, s}, Kind::status)) return;
    s->status_due = false;
    statuses_due_.pop_front();
  }
  for (;;) {
    while (!alarms_.empty() && room()) {
      if (!publish_event(alarms_.front(), Kind::alarm)) return;
      alarms_.pop_front();
    }
    // Alarms that waited in the inbox for room in the library.
    if (!room() || inbox_.alarms_waiting() == 0) return;
    take_inbox();
    if (alarms_.empty()) return;
  }
}

bool PublishLoop::window_full() const {
  return records_in_flight_ >= window_ || bytes_in_flight_ >= options_.largest_window_bytes;
}

void PublishLoop::send_records() {
  pace_held_ = false;
  while (link_ == Link::up && !active_.empty()) {
    if (window_full()) {
      window_limited_ = true;
      return;
    }
    if (pace_held_) return;
    Stream* s = active_.front();
    active_.pop_front();
    s->queued = false;
    // A quantum per turn, so one device's backlog does not hold up the others.
    if (send_from(*s)) queue(*s);
  }
}

// Publishes up to a batch of the stream's records; true if it may have more.
// Payloads are made when their rows are read, a batch at a time, so a
// top-up after acknowledgements is mostly the handing over.
bool PublishLoop::send_from(Stream& s) {
  for (std::size_t sent = 0; sent < options_.batch;) {
    if (link_ != Link::up) return true;
    if (window_full()) {
      window_limited_ = true;
      return true;
    }
    if (s.ready.empty()) {
      if (!s.more) return false;
      const std::vector<OutboxRow> rows =
          outbox_->rows_after(s.data_id, s.read_upto, static_cast<int>(options_.batch));
      s.more = rows.size() == options_.batch;
      for (const OutboxRow& row : rows) {
        if (row.seq <= s.read_upto) continue;
        s.ready.emplace_back(row.seq, mqtt_record_payload(s.data_id, row.seq, row));
        s.read_upto = row.seq;
      }
      if (s.ready.empty()) return s.more;
      continue;
    }
    const std::int64_t seq = s.ready.front().first;
    if (seq <= s.window.handed()) {  // skipped by a bound meanwhile
      s.ready.pop_front();
      continue;
    }
    if (pace_.limited() && !pace_.allows(Clock::now())) {
      pace_held_ = true;
      return true;
    }
    const std::string& payload = s.ready.front().second;
    int mid = 0;
    const int rc = connection_.publish(s.record_topic, payload, config_.qos, false, mid);
    const Handed handed = hand(rc, config_.qos);
    if (handed == Handed::not_now) return true;  // the connection went; it waits in ready
    ++sent;
    s.window.hand_out(seq);
    if (handed == Handed::yes) {
      note_in_flight();
      pending_[mid] = Pending{Kind::record, &s, seq, payload.size()};
      ++records_in_flight_;
      bytes_in_flight_ += payload.size();
      ++records_published_;
      s.ready.pop_front();
      if (rc != MOSQ_ERR_SUCCESS) return true;  // kept by libmosquitto, the socket fails
      continue;
    }
    // A record libmosquitto will never take would block its device's stream
    // for good: it counts as done, dropped, and the stream goes on.
    s.ready.pop_front();
    const std::int64_t before = s.window.acked();
    s.window.acknowledge(seq);
    if (s.window.acked() != before) progress_dirty_ = true;
    ++records_dropped_;
    drops_.dropped(s.data_id, std::string("refused by libmosquitto: ") + mosquitto_strerror(rc),
                   seq, seq);
  }
  return true;
}

// Everything up to `floor` counts as done, unsent.
void PublishLoop::skip_to(Stream& stream, std::int64_t floor, const std::string& cause) {
  const std::int64_t first = stream.window.acked() + 1;
  const std::int64_t skipped = stream.window.skip_to(floor);
  if (skipped == 0) return;
  records_dropped_ += static_cast<std::uint64_t>(skipped);
  drops_.dropped(stream.data_id, cause, first, floor);
  stream.read_upto = std::max(stream.read_upto, floor);
  while (!stream.ready.empty() && stream.ready.front().first <= floor) stream.ready.pop_front();
  progress_dirty_ = true;
}

void PublishLoop::poll_history() {
  for (auto& [id, s] : streams_) {
    if (!s.opened) continue;
    s.newest = outbox_->newest_seq(id);
    if (s.newest > s.read_upto) rows_waiting(s);
    // The oldest unsent row's age, once it is not known or was sent since.
    if (s.newest > s.window.acked() && s.oldest_unsent_seq <= s.window.acked()) {
      const std::vector<OutboxRow> oldest = outbox_->rows_after(id, s.window.acked(), 1, false);
      if (!oldest.empty()) {
        s.oldest_unsent_seq = oldest.front().seq;
        s.oldest_unsent_saved_at = oldest.front().saved_at;
      }
    }
  }
}

void PublishLoop::apply_bounds() {
  const std::int64_t cutoff =
      outbox_->age_cutoff(std::int64_t{config_.outbox_max_age_hours} * 3600);
  const int batch = static_cast<int>(options_.batch);
  for (auto& [id, s] : streams_) {
    if (!s.opened) continue;
    const std::int64_t acked = s.window.acked();
    const std::int64_t newest = outbox_->newest_seq(id);
    std::int64_t by_count = acked;
    if (newest - acked > config_.outbox_max_records) by_count = newest - config_.outbox_max_records;
    // Rows are saved in seq order, so the old ones are the first ones.
    std::int64_t by_age = by_count;
    std::int64_t oldest_kept = 0;
    // The oldest unsent row alone first: it is young in all but an outage.
    for (int limit = 1;; limit = batch) {
      const std::vector<OutboxRow> rows = outbox_->rows_after(id, by_age, limit, false);
      auto young = std::find_if(rows.begin(), rows.end(),
                                [&](const OutboxRow& row) { return row.saved_at >= cutoff; });
      if (young != rows.begin()) by_age = std::prev(young)->seq;
      if (young != rows.end()) {
        oldest_kept = young->saved_at;
        s.oldest_unsent_seq = young->seq;
        break;
      }
      if (rows.size() < static_cast<std::size_t>(limit)) break;
    }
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

void PublishLoop::save_progress() {
  std::vector<std::pair<std::uint32_t, std::int64_t>> changed;
  for (auto& [id, s] : streams_) {
    if (s.window.acked() > s.saved_acked) changed.emplace_back(id, s.window.acked());
  }
  if (progress_sink_) {
    progress_sink_(changed);
  } else {
    outbox_->save_progress(changed);
  }
  for (const auto& [id, seq] : changed) streams_[id].saved_acked = seq;
  progress_dirty_ = false;
  last_save_ = Clock::now();
}

// A backlog that grows while the broker is there means the link carries
// less than the devices produce: say so, once per period while it lasts.
void PublishLoop::report_backlog() {
  std::int64_t unsent = 0;
  for (const auto& [id, s] : streams_)
    unsent += std::max<std::int64_t>(0, s.newest - s.window.acked());
  const std::uint64_t acknowledged = records_acknowledged_;
  const std::int64_t before = backlog_before_;
  const std::uint64_t acknowledged_before = acknowledged_before_;
  backlog_before_ = unsent;
  acknowledged_before_ = acknowledged;
  if (before < 0 || link_ != Link::up || unsent <= before ||
      unsent < static_cast<std::int64_t>(2 * window_)) {
    return;
  }
  const double period_s = std::chrono::duration<double>(options_.backlog_report_every).count();
  const long long rate =
      std::llround(static_cast<double>(acknowledged - acknowledged_before) / period_s);
  // With a pace, the pace is the likelier limit: say which setting holds it.
  const std::string paced =
      pace_.limited() ? ", at most " + std::to_string(config_.max_records_per_second) +
                            " records/s by publish.mqtt.maxRecordsPerSecond (raise it if the "
                            "subscribers keep up)"
                      : "";
  log(LogLevel::warn, connection_.where() + ": the backlog grows: " + std::to_string(unsent) +
                          " records wait to be sent, " + std::to_string(unsent - before) +
                          " more than " + seconds_text(options_.backlog_report_every) +
                          " ago; the broker acknowledges about " + std::to_string(rate) +
                          " records/s with up to " + std::to_string(window_) + " in flight" +
                          paced + "; they wait in the history database");
}

void PublishLoop::report_store_error(const std::string& what) {
  if (what == last_store_error_) return;
  last_store_error_ = what;
  log(LogLevel::error, what + "; publishing retries");
}

void PublishLoop::write_reports() {
  if (!alarm_drop_noted_ && inbox_.alarms_dropped() > 0) {
    alarm_drop_noted_ = true;
    drops_.note("mqtt: more than " + std::to_string(options_.max_queued_alarms) +
                " alarms wait for the broker; the oldest are dropped (counted in the summary)");
  }
  for (const std::string& line : drops_.take_lines()) log(LogLevel::warn, line);
}

bool PublishLoop::work_waiting() const {
  if (records_in_flight_ > 0 || events_in_flight_ > 0 || !alarms_.empty() ||
      !statuses_due_.empty() || host_online_due_ || inbox_.alarms_waiting() > 0) {
    return true;
  }
  for (const auto& [id, s] : streams_) {
    if (!s.ready.empty() || s.more || s.newest > s.read_upto) return true;
  }
  return false;
}

std::size_t PublishLoop::alarms_in_flight() const {
  std::size_t n = 0;
  for (const auto& [mid, p] : pending_) n += p.kind == Kind::alarm ? 1 : 0;
  return n;
}

void PublishLoop::finish() {
  stopping_ = true;
  // The last committed rows, while the broker is there to take them; the
  // outbox depth as it is now for the summary in any case.
  const auto now = Clock::now();
  next_poll_ = now + options_.poll_history_every;
  try {
    poll_history();
  } catch (const StoreError& e) {
    report_store_error(e.what());
  }
  const auto drain_until = now + options_.drain_bound;
  while (link_ == Link::up && work_waiting() && Clock::now() < drain_until) pass(drain_until);
  // Offline, in words, for every device and the host; the broker keeps them.
  // A device a reload removed stays removed, its rows sent or not: no run
  // after this one publishes them unless the config names it again.
  if (link_ == Link::up) {
    const auto stopped_at = std::chrono::system_clock::now();
    for (auto& [id, s] : streams_) {
      const std::optional<StreamSet::Time> removed_at = stream_set_.removed_at(id);
      const std::string status =
          removed_at ? mqtt_removed_device_status(id, *removed_at) : mqtt_stopped_device_status(id);
      publish_event(Event{s.status_topic, status, true, nullptr}, Kind::host);
    }
    publish_event(
        Event{mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
              mqtt_host_status("offline", config_.client_id, "stopped", stopped_at), true, nullptr},
        Kind::host);
    const auto offline_until = Clock::now() + options_.offline_bound;
    while (link_ == Link::up && events_in_flight_ > 0 && Clock::now() < offline_until) {
      pass(offline_until);
    }
  }
  const std::size_t unacknowledged = alarms_in_flight();
  const std::size_t waiting = alarms_.size() + inbox_.alarms_waiting();
  if (link_ != Link::down) connection_.disconnect(options_.disconnect_bound);
  link_ = Link::down;
  try {
    save_progress();
  } catch (const StoreError& e) {
    log(LogLevel::warn,
        std::string(e.what()) + "; records acknowledged since the last save go out again");
  }
  alarms_undelivered_ = unacknowledged + waiting;
  if (alarms_undelivered_ > 0) {
    drops_.note("mqtt: " + std::to_string(alarms_undelivered_) +
                " alarms not delivered at the stop (" + std::to_string(waiting) +
                " waiting for the broker, " + std::to_string(unacknowledged) +
                " not acknowledged by it); alarms are not stored, so they are lost");
  }
  drops_.flush();
  write_reports();
  publish_stats();
}

void PublishLoop::publish_stats() {
  PublishStats stats;
  stats.connected = link_ == Link::up;
  stats.records_published = records_published_;
  stats.records_acknowledged = records_acknowledged_;
  stats.records_dropped = records_dropped_;
  stats.alarms_dropped = inbox_.alarms_dropped();
  stats.alarms_undelivered = alarms_undelivered_;
  std::int64_t oldest = 0;
  stats.streams.reserve(streams_.size());
  for (const auto& [id, s] : streams_) {
    if (!s.opened) continue;
    stats.streams.push_back(StreamProgress{id, s.newest, s.window.acked()});
    stats.unsent += std::max<std::int64_t>(0, s.newest - s.window.acked());
    if (s.newest > s.window.acked() && s.oldest_unsent_saved_at > 0 &&
        (oldest == 0 || s.oldest_unsent_saved_at < oldest)) {
      oldest = s.oldest_unsent_saved_at;
    }
  }
  if (oldest > 0) {
    stats.oldest_unsent_age_s =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) - oldest);
  }
  MutexLock lock(stats_mutex_);
  stats_ = stats;
}

PublishStats PublishLoop::stats() const {
  MutexLock lock(stats_mutex_);
  return stats_;
}

}  // namespace smd_runtime
