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
#include "publish/outbox_bounds.h"

namespace smd::publish {

namespace {

// With nothing else due, the socket is still serviced this often, for the
// keep-alive: libmosquitto's loop_misc sends the PINGREQ when it is due,
// and a keep-alive is whole seconds, so a quarter of one is always in time.
constexpr auto kServiceEvery = std::chrono::milliseconds(250);

std::string seconds_text(std::chrono::milliseconds span) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  if (whole == span) return std::to_string(whole.count()) + " s";
  return std::to_string(span.count()) + " ms";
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
      failures_(connection_.where(), options.repeat_report, options.timing.longest_retry,
                config_.tls.has_value()),
      drops_(options.repeat_report),
      reconnect_(options.timing.first_retry, options.timing.longest_retry),
      inbound_(config_.keep_alive_s),
      in_flight_(options.ack_deadline),
      window_(
          WindowLimits{options.first_window, options.largest_window, options.largest_window_bytes}),
      backlog_(options.timing.backlog_report_every) {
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
  poll_due_.arm(now + options_.timing.poll_history_every);
  bounds_due_.arm(now + options_.timing.bounds_every);
  backlog_due_.arm(now + options_.timing.backlog_report_every);
  reconnect_.start(now);
}

void PublishLoop::run() {
  while (!stop_seen_) pass(Clock::time_point::max());
  finish();
}

// One round: a connection attempt when one is due, one poll() over the
// inbox and the socket, then whatever that and the timers made due.
void PublishLoop::pass(Clock::time_point cap) {
  auto now = Clock::now();
  if (link_ == Link::down && !stopping_ && reconnect_.due(now)) attempt(now);
  pollfd fds[1 + MqttConnection::kPollEntries] = {};
  nfds_t count = 1;
  const bool watch_inbox = !linger_.armed();
  fds[0] = pollfd{watch_inbox ? inbox_.fd() : -1, POLLIN, 0};
  const bool watch_link = link_ != Link::down;
  if (watch_link) {
    connection_.poll_set(fds + 1);
    count += MqttConnection::kPollEntries;
  }
  now = Clock::now();
  const auto until = next_deadline(now, cap);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
  // poll() counts whole milliseconds and may wake early: one more, so a
  // deadline is past when it returns, not a spin short of it.
  const int timeout_ms = until <= now ? 0 : static_cast<int>(wait.count()) + 1;
  if (::poll(fds, count, timeout_ms) < 0 && errno != EINTR) {
    log(LogLevel::error, std::string("mqtt: poll failed: ") + std::strerror(errno));
  }
  after_poll(fds, watch_inbox, watch_link);
}

// What the poll() found, and the rounds that follow it.
void PublishLoop::after_poll(const pollfd* fds, bool watch_inbox, bool watch_link) {
  const auto now = Clock::now();
  if (watch_inbox && fds[0].revents != 0) {
    // New rows alone: let the rounds of the next few milliseconds join them,
    // so a busy host publishes in batches, not a wake-up per record.
    if (inbox_.urgent() || stopping_ || options_.linger.count() == 0) {
      take_inbox();
    } else {
      linger_.arm(now + options_.linger);
    }
  }
  if (linger_.armed() && (linger_.expired(now) || inbox_.urgent())) {
    linger_.disarm();
    take_inbox();
  }
  if (watch_link && link_ != Link::down) service(fds + 1, now);
  try {
    rounds(now);
    last_store_error_.clear();
  } catch (const StoreError& e) {
    report_store_error(e.what());
  }
  write_reports();
  publish_stats();
}

void PublishLoop::rounds(Clock::time_point now) {
  open_streams();
  timers(now);
  if (link_ == Link::up) {
    send_events(now);
    send_records(now);
    connection_.forward();
  }
  handle_events(now);
  retire_drained();
  if (save_due_.armed() && (stopping_ || save_due_.expired(now))) save_progress(now);
}

PublishLoop::Clock::time_point PublishLoop::next_deadline(Clock::time_point now,
                                                          Clock::time_point cap) const {
  const bool retrying = link_ == Link::down && !stopping_;
  const bool up = link_ == Link::up;
  return earliest(
      std::min(cap, now + kServiceEvery),
      {retrying ? reconnect_.retry() : Deadline(), linger_, poll_due_, bounds_due_, backlog_due_,
       save_due_, up ? in_flight_.stall() : Deadline(), up ? pace_wait_ : Deadline()});
}

void PublishLoop::attempt(Clock::time_point now) {
  BrokerFailure failure;
  if (connection_.connect(failure)) {
    link_ = Link::connecting;
    inbound_.connecting(now);
    return;
  }
  link_ = Link::down;
  failures_.failed(failure.text, failure.kind);
  reconnect_.failed(now);
}

void PublishLoop::service(const pollfd* fds, Clock::time_point now) {
  const std::uint64_t allowed = inbound_.limit(now, connection_.bytes_received());
  BrokerFailure failure;
  bool over = false;
  const bool alive = connection_.service(fds, allowed, failure, over);
  handle_events(now);
  if (over) {
    lost(BrokerFailure{"the broker sent more than " + std::to_string(allowed) + " bytes against " +
                           std::to_string(inbound_.packets()) +
                           " acknowledgements, more than a publisher is ever sent (an oversized "
                           "or unrequested packet); the connection is dropped before it fills "
                           "our memory",
                       FailureKind::named, ConnectionEnd::with_cause},
         now);
  } else if (!alive) {
    lost(failure, now);
  }
}

void PublishLoop::handle_events(Clock::time_point now) {
  // Nothing is subscribed to: what a broker sends anyway is dropped, and
  // the allowance cuts off one that keeps at it.
  connection_.take_messages();
  for (const MqttConnection::Event& event : connection_.take_events()) {
    switch (event.kind) {
      case MqttConnection::Event::Kind::connected:
        inbound_.packet();
        connected(now);
        break;
      case MqttConnection::Event::Kind::refused:
      case MqttConnection::Event::Kind::subscribed:
        inbound_.packet();
        break;
      case MqttConnection::Event::Kind::delivered: {
        const std::optional<Pending> pending = in_flight_.settle(event.value, now);
        if (!pending) break;
        // At QoS 0 this was our own write; only a PUBACK came from the broker.
        if (config_.qos > 0) inbound_.packet();
        acknowledged(*pending, now);
        break;
      }
    }
  }
}

void PublishLoop::connected(Clock::time_point now) {
  link_ = Link::up;
  failures_.connected();
  in_flight_.restart(now);
  window_.connected(now);
  host_online_due_ = true;
  // Retained statuses again: a broker restarted without persistence
  // lost them. One still in flight is sent again by libmosquitto.
  for (auto& [id, s] : streams_) {
    if (s.status_mid == 0) queue_status(s);
    if (s.more || !s.ready.empty()) queue(s);
  }
}

void PublishLoop::acknowledged(const Pending& pending, Clock::time_point now) {
  if (pending.kind != Kind::record) {
    if (pending.kind == Kind::status && pending.stream != nullptr) pending.stream->status_mid = 0;
    return;
  }
  Stream& s = *pending.stream;
  const std::int64_t before = s.window.acked();
  if (!s.window.acknowledge(pending.seq)) return;  // skipped by a bound meanwhile
  ++records_acknowledged_;
  if (s.window.acked() != before) progress_moved();
  window_.acknowledged(now);
}

// Acknowledged seqs to save: at most every save_every, so a kill repeats
// little and the history is not written for every acknowledgement.
void PublishLoop::progress_moved() {
  if (!save_due_.armed()) save_due_.arm(last_save_ + options_.save_every);
}

void PublishLoop::lost(const BrokerFailure& failure, Clock::time_point now) {
  const bool was_up = link_ == Link::up;
  link_ = Link::down;
  // Once it was up, the failure is of a connection that was there.
  const bool said_lost = failure.end == ConnectionEnd::lost_without_cause;
  failures_.failed(was_up && !said_lost ? "connection lost: " + failure.text : failure.text,
                   failure.kind);
  if (was_up) window_.lost();
  reconnect_.failed(now, was_up);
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
  in_flight_.clear();
}

// Ends a connection that misbehaves, as if it was lost: what is in flight
// goes again on the next one.
void PublishLoop::cut_off(const std::string& cause, Clock::time_point now) {
  connection_.drop();
  lost(BrokerFailure{cause, FailureKind::named, ConnectionEnd::with_cause}, now);
}

void PublishLoop::take_inbox() {
  std::size_t room = 0;
  if (link_ == Link::up) {
    const std::size_t held = in_flight_.other() + alarms_.size();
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

void PublishLoop::timers(Clock::time_point now) {
  if (poll_due_.expired(now)) {
    poll_history();
    poll_due_.arm(now + options_.timing.poll_history_every);
  }
  if (bounds_due_.expired(now)) {
    apply_bounds();
    bounds_due_.arm(now + options_.timing.bounds_every);
  }
  if (backlog_due_.expired(now)) {
    report_backlog();
    backlog_due_.arm(now + options_.timing.backlog_report_every);
  }
  if (link_ == Link::up && in_flight_.stalled(now)) {
    cut_off("no acknowledgement for " + seconds_text(in_flight_.stall_after()) + " while " +
                std::to_string(in_flight_.waiting()) +
                " messages wait for one (the broker takes messages but does not answer); "
                "connecting again",
            now);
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

// False when the connection is not there to take it now.
bool PublishLoop::publish_event(const Event& event, Kind kind, Clock::time_point now) {
  int mid = 0;
  const int rc = connection_.publish(event.topic, event.payload, config_.qos, event.retain, mid);
  switch (handed(rc, config_.qos)) {
    case Handed::taken:
      in_flight_.add(mid, InFlightFlow::other, 0, Pending{kind, event.stream, 0}, now);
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

void PublishLoop::send_events(Clock::time_point now) {
  const auto room = [&] { return in_flight_.other() < options_.max_events_in_flight; };
  if (host_online_due_ && room()) {
    const Event online{
        mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
        mqtt_host_status("online", config_.client_id, "", std::chrono::system_clock::now()), true,
        nullptr};
    if (!publish_event(online, Kind::host, now)) return;
    host_online_due_ = false;
  }
  while (!statuses_due_.empty() && room() && link_ == Link::up) {
    Stream* s = statuses_due_.front();
    if (!publish_event(Event{s->status_topic, *s->status, true, s}, Kind::status, now)) return;
    s->status_due = false;
    statuses_due_.pop_front();
  }
  for (;;) {
    while (!alarms_.empty() && room()) {
      if (!publish_event(alarms_.front(), Kind::alarm, now)) return;
      alarms_.pop_front();
    }
    // Alarms that waited in the inbox for room in the library.
    if (!room() || inbox_.alarms_waiting() == 0) return;
    take_inbox();
    if (alarms_.empty()) return;
  }
}

// No room for another record; noted, so the window may grow.
bool PublishLoop::window_full() {
  if (!window_.full(in_flight_.windowed(), in_flight_.bytes())) return false;
  window_.waited_for_room();
  return true;
}

void PublishLoop::send_records(Clock::time_point now) {
  pace_wait_.disarm();
  while (link_ == Link::up && !active_.empty()) {
    if (window_full() || pace_wait_.armed()) return;
    Stream* s = active_.front();
    active_.pop_front();
    s->queued = false;
    // A quantum per turn, so one device's backlog does not hold up the others.
    if (send_from(*s, now)) queue(*s);
  }
}

// Publishes up to a batch of the stream's records; true if it may have more.
// Payloads are made when their rows are read, a batch at a time, so a
// top-up after acknowledgements is mostly the handing over.
bool PublishLoop::send_from(Stream& s, Clock::time_point now) {
  for (std::size_t sent = 0; sent < options_.batch;) {
    if (link_ != Link::up || window_full()) return true;
    if (s.ready.empty()) {
      if (!read_rows(s)) return s.more;
      continue;
    }
    const std::int64_t seq = s.ready.front().first;
    if (seq <= s.window.handed()) {  // skipped by a bound meanwhile
      s.ready.pop_front();
      continue;
    }
    if (pace_.limited() && !pace_.allows(now)) {
      pace_wait_.arm(pace_.next_allowed(now));
      return true;
    }
    const std::string& payload = s.ready.front().second;
    int mid = 0;
    const int rc = connection_.publish(s.record_topic, payload, config_.qos, false, mid);
    const Handed outcome = handed(rc, config_.qos);
    if (outcome == Handed::not_now) return true;  // the connection went; it waits in ready
    ++sent;
    s.window.hand_out(seq);
    if (outcome == Handed::refused) {
      refused_record(s, seq, rc);
      continue;
    }
    in_flight_.add(mid, InFlightFlow::windowed, payload.size(), Pending{Kind::record, &s, seq},
                   now);
    ++records_published_;
    s.ready.pop_front();
    if (rc != MOSQ_ERR_SUCCESS) return true;  // kept by libmosquitto, the socket fails
  }
  return true;
}

// The next batch of the stream's rows, as payloads; false when none came.
bool PublishLoop::read_rows(Stream& s) {
  if (!s.more) return false;
  const std::vector<OutboxRow> rows =
      outbox_->rows_after(s.data_id, s.read_upto, static_cast<int>(options_.batch));
  s.more = rows.size() == options_.batch;
  for (const OutboxRow& row : rows) {
    if (row.seq <= s.read_upto) continue;
    s.ready.emplace_back(row.seq, mqtt_record_payload(s.data_id, row.seq, row));
    s.read_upto = row.seq;
  }
  return !s.ready.empty();
}

// A record libmosquitto will never take would block its device's stream
// for good: it counts as done, dropped, and the stream goes on.
void PublishLoop::refused_record(Stream& s, std::int64_t seq, int rc) {
  s.ready.pop_front();
  const std::int64_t before = s.window.acked();
  s.window.acknowledge(seq);
  if (s.window.acked() != before) progress_moved();
  ++records_dropped_;
  drops_.dropped(s.data_id, std::string("refused by libmosquitto: ") + mosquitto_strerror(rc), seq,
                 seq);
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
  progress_moved();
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
  const OutboxLimits limits{config_.outbox_max_records,
                            std::chrono::hours(config_.outbox_max_age_hours)};
  const std::int64_t cutoff =
      outbox_->age_cutoff(std::chrono::duration_cast<std::chrono::seconds>(limits.max_age).count());
  for (auto& [id, s] : streams_) {
    if (!s.opened) continue;
    const std::uint32_t data_id = id;
    const std::int64_t newest = outbox_->newest_seq(data_id);
    const OutboxFloors floors =
        outbox_floors(limits, s.window.acked(), newest, cutoff, static_cast<int>(options_.batch),
                      [&](std::int64_t after, int limit) {
                        return outbox_->rows_after(data_id, after, limit, false);
                      });
    if (floors.oldest_kept_seq > 0) s.oldest_unsent_seq = floors.oldest_kept_seq;
    s.newest = newest;
    s.oldest_unsent_saved_at = floors.oldest_kept_saved_at;
    skip_to(s, floors.by_count,
            "more than " + std::to_string(config_.outbox_max_records) +
                " waited (publish.mqtt.outbox.maxRecords)");
    skip_to(s, floors.by_age,
            "older than " + std::to_string(config_.outbox_max_age_hours) +
                " h (publish.mqtt.outbox.maxAgeHours)");
  }
}

void PublishLoop::save_progress(Clock::time_point now) {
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
  save_due_.disarm();
  last_save_ = now;
}

// A backlog that grows while the broker is there means the link carries
// less than the devices produce: say so, once per period while it lasts.
void PublishLoop::report_backlog() {
  std::int64_t unsent = 0;
  for (const auto& [id, s] : streams_)
    unsent += std::max<std::int64_t>(0, s.newest - s.window.acked());
  const std::optional<BacklogGrowth> growth =
      backlog_.look(unsent, records_acknowledged_, link_ == Link::up, window_.size());
  if (!growth) return;
  log(LogLevel::warn,
      backlog_growth_line(connection_.where(), *growth, options_.timing.backlog_report_every,
                          window_.size(), config_.max_records_per_second,
                          "publish.mqtt.maxRecordsPerSecond"));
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
  if (in_flight_.waiting() > 0 || !alarms_.empty() || !statuses_due_.empty() || host_online_due_ ||
      inbox_.alarms_waiting() > 0) {
    return true;
  }
  for (const auto& [id, s] : streams_) {
    if (!s.ready.empty() || s.more || s.newest > s.read_upto) return true;
  }
  return false;
}

std::size_t PublishLoop::alarms_in_flight() const {
  return in_flight_.count_if([](const Pending& p) { return p.kind == Kind::alarm; });
}

void PublishLoop::finish() {
  stopping_ = true;
  // No bounds and no backlog reports while the last records go.
  bounds_due_.disarm();
  backlog_due_.disarm();
  // The last committed rows, while the broker is there to take them; the
  // outbox depth as it is now for the summary in any case.
  const auto now = Clock::now();
  poll_due_.arm(now + options_.timing.poll_history_every);
  try {
    poll_history();
  } catch (const StoreError& e) {
    report_store_error(e.what());
  }
  drain(now);
  if (link_ == Link::up) say_offline();
  const std::size_t unacknowledged = alarms_in_flight();
  const std::size_t waiting = alarms_.size() + inbox_.alarms_waiting();
  if (link_ != Link::down) connection_.disconnect(options_.timing.disconnect_bound);
  link_ = Link::down;
  try {
    save_progress(Clock::now());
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

// The last records, while the broker is there and within the drain bound.
void PublishLoop::drain(Clock::time_point now) {
  const Deadline drained(now + options_.timing.drain_bound);
  while (link_ == Link::up && work_waiting() && !drained.expired(Clock::now())) {
    pass(*drained.at());
  }
}

// Offline, in words, for every device and the host; the broker keeps them.
// A device a reload removed stays removed, its rows sent or not: no run
// after this one publishes them unless the config names it again.
void PublishLoop::say_offline() {
  const auto stopped_at = std::chrono::system_clock::now();
  const auto now = Clock::now();
  for (auto& [id, s] : streams_) {
    const std::optional<StreamSet::Time> removed_at = stream_set_.removed_at(id);
    const std::string status =
        removed_at ? mqtt_removed_device_status(id, *removed_at) : mqtt_stopped_device_status(id);
    publish_event(Event{s.status_topic, status, true, nullptr}, Kind::host, now);
  }
  publish_event(
      Event{mqtt_host_status_topic(config_.topic_prefix, config_.client_id),
            mqtt_host_status("offline", config_.client_id, "stopped", stopped_at), true, nullptr},
      Kind::host, now);
  const Deadline given_up(Clock::now() + options_.offline_bound);
  while (link_ == Link::up && in_flight_.other() > 0 && !given_up.expired(Clock::now())) {
    pass(*given_up.at());
  }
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

}  // namespace smd::publish
