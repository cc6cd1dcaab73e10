#include "sparkplug/edge_node_loop.h"

#include <mosquitto.h>

#include <algorithm>
#include <climits>

#include "base/errors.h"
#include "base/log.h"
#include "publish/outbox_bounds.h"
#include "sparkplug/device_metrics.h"
#include "sparkplug/sparkplug_error.h"

namespace smd::sparkplug {
namespace {

// What a broker may send beside acknowledgements: the node's commands and
// the primary host's STATE, small and rare. A flood past this cuts the
// connection before it piles up in memory.
constexpr std::uint64_t kMessageBytesFixed = 256 * 1024;
constexpr std::uint64_t kMessageBytesPerSecond = 64 * 1024;

const SparkplugConfig& sparkplug_of(const HostConfig& config) {
  if (!config.sparkplug) throw std::logic_error("an edge node needs publish.sparkplug");
  return *config.sparkplug;
}

SparkplugNode node_of(const SparkplugConfig& config) {
  return SparkplugNode(config.group_id, "publish.sparkplug.groupId", config.edge_node_id,
                       "publish.sparkplug.edgeNodeId");
}

}  // namespace

EdgeNodeLoop::EdgeNodeLoop(const HostConfig& config, std::string version,
                           const EdgeNodeOptions& options, EdgeInbox& inbox)
    : config_(sparkplug_of(config)),
      options_(options),
      inbox_(inbox),
      where_("sparkplug broker " + config_.broker.host + ":" + std::to_string(config_.broker.port)),
      version_(std::move(version)),
      initial_devices_(config.devices),
      connection_(config_.broker, config.path, [this] { return next_will_; }),
      failures_(where_, options.repeat_report, options.timing.longest_retry,
                config_.broker.tls.has_value()),
      reconnect_(options.timing.first_retry, options.timing.longest_retry),
      barriers_(options.barrier_deadline),
      window_(
          WindowLimits{options.first_window, options.largest_window, options.largest_window_bytes}),
      pace_(config_.broker.max_records_per_second),
      backlog_(options.timing.backlog_report_every),
      drops_(options.repeat_report) {
  const SparkplugNode node = node_of(config_);
  node_command_topic_ = node.node_topic(SparkplugMessage::kNCmd);
  death_topic_ = node.node_topic(SparkplugMessage::kNDeath);
  device_command_prefix_ = "spBv1.0/" + node.group_id() + "/DCMD/" + node.edge_node_id() + "/";
  // Outside the Sparkplug namespace: no host application reads it.
  barrier_topic_ = "smd/sparkplug-barrier/" + node.group_id() + "/" + node.edge_node_id();
  if (config_.primary_host_id) {
    state_topic_ = primary_host_state_topic(*config_.primary_host_id, "publish.sparkplug");
  }
}

EdgeNodeLoop::~EdgeNodeLoop() = default;

void EdgeNodeLoop::open(const std::string& history_path, ProgressSink progress) {
  progress_sink_ = std::move(progress);
  store_ = SparkplugStore::open(history_path);
  bd_seq_store_ = std::make_unique<StoredBdSeq>(*store_);
  outbox_ = Outbox::open(history_path);
  EdgeSessionSettings settings{node_of(config_), config_.primary_host_id, version_, true};
  session_ = std::make_unique<EdgeSession>(std::move(settings), *bd_seq_store_);
  for (const DeviceConfig& device : initial_devices_) add_device(device, false);
  initial_devices_.clear();
  apply_bounds();
  write_reports();
  const Clock::time_point now = Clock::now();
  bounds_due_.arm(now + options_.timing.bounds_every);
  backlog_due_.arm(now + options_.timing.backlog_report_every);
  publish_stats();
}

void EdgeNodeLoop::add_device(const DeviceConfig& config, bool announce) {
  Device device;
  device.config = config;
  device.id = device_name(config);
  device.saved = store_->acked(config.data_id);
  device.sent = device.confirmed = device.safe = device.saved;
  device.newest = outbox_->newest_seq(config.data_id);
  device.live_from = device.newest;
  const std::vector<SessionAction> actions =
      session_->add_device(device.id, device_metrics(config), now_ms());
  devices_[config.data_id] = std::move(device);
  if (announce) perform(actions);
}

void EdgeNodeLoop::follow(const std::vector<FollowedDevice>& wanted) {
  // What the devices that change had reached is kept before they change.
  save_progress(true);
  deferred_.clear();
  std::map<std::uint32_t, const FollowedDevice*> by_id;
  for (const FollowedDevice& d : wanted) by_id[d.config.data_id] = &d;
  for (auto& [id, device] : devices_) {
    if (by_id.count(id) != 0 || device.removed) continue;
    // Its rows saved up to now still go out, under its DBIRTH; only then
    // its DDEATH. It no longer counts among the node's devices.
    device.removed = true;
    perform(session_->retire_device(device.id, now_ms()));
    settle(device, true);
  }
  for (const FollowedDevice& d : wanted) {
    try {
      const auto found = devices_.find(d.config.data_id);
      if (found != devices_.end()) {
        if (found->second.removed) {
          take_back(found->second, d.config);
        } else if (d.set_up_anew) {
          replace_device(found->second, d.config);
        }
        continue;
      }
      const std::string id = device_name(d.config);
      const bool held = std::any_of(devices_.begin(), devices_.end(), [&](const auto& entry) {
        return entry.second.removed && entry.second.id == id;
      });
      if (held) {
        log(LogLevel::info, where_ + ": device " + std::to_string(d.config.data_id) +
                                " is published once the removed device \"" + id +
                                "\" has sent its saved rows");
        deferred_.push_back(d.config);
        continue;
      }
      add_device(d.config, true);
    } catch (const SparkplugError& e) {
      log(LogLevel::error, where_ + ": " + e.what());
    } catch (const StoreError& e) {
      log(LogLevel::error, where_ + ": device " + std::to_string(d.config.data_id) +
                               " is not published: " + e.what());
    }
  }
}

namespace {

// Whether a DBIRTH of `config` would say what the one of `id` and
// `metrics` said: then a host application sees one device all along.
bool same_birth(const DeviceConfig& config, const std::string& id,
                const std::vector<DeviceMetric>& metrics) {
  if (device_name(config) != id) return false;
  const std::vector<DeviceMetric> now = device_metrics(config);
  return std::equal(now.begin(), now.end(), metrics.begin(), metrics.end(),
                    [](const DeviceMetric& a, const DeviceMetric& b) {
                      return a.name == b.name && a.type == b.type && a.label == b.label &&
                             a.unit == b.unit;
                    });
}

}  // namespace

// A removed device added back: its stream goes on from where it is, with
// no row sent twice; only a device that now is another one to a host
// application dies and is born again.
void EdgeNodeLoop::take_back(Device& device, const DeviceConfig& config) {
  if (!same_birth(config, device.id, device_metrics(device.config))) {
    replace_device(device, config);
    return;
  }
  device.config = config;
  device.removed = false;
  perform(session_->resume_device(device.id, now_ms()));
  if (!device.shown) perform(session_->device_online(device.id, now_ms()));
  device.shown = true;
  device.more = true;
}

// A device the reload changed: its DDEATH, then its DBIRTH as it is now.
// Its progress goes on (the same dataId, the same rows): what was written
// goes on to its barrier, nothing is read again from an older progress.
void EdgeNodeLoop::replace_device(Device& device, const DeviceConfig& config) {
  perform(session_->remove_device(device.id, now_ms()));
  const std::string id = device_name(config);
  std::vector<SessionAction> actions;
  try {
    actions = session_->add_device(id, device_metrics(config), now_ms());
  } catch (const SparkplugError&) {
    save_progress(true);
    devices_.erase(config.data_id);
    throw;
  }
  device.config = config;
  device.id = id;
  device.removed = false;
  device.shown = true;
  device.more = true;
  perform(actions);
}

// Every row a removed device saved counts as sent (and is kept as its
// progress): newest read again, since its last rounds may be committed
// after the reload.
bool EdgeNodeLoop::drained(Device& device) {
  if (device.safe < device.newest) return false;
  try {
    device.newest = outbox_->newest_seq(device.config.data_id);
  } catch (const StoreError& e) {
    if (last_store_error_ != e.what()) log(LogLevel::warn, where_ + ": " + e.what());
    last_store_error_ = e.what();
    return false;
  }
  return device.safe >= device.newest;
}

// A removed device is shown (born) while rows of it wait, and dies once
// they are all sent; rows of its last rounds committed late bring it back
// for them, so its DDEATH stays the last word.
void EdgeNodeLoop::settle(Device& device, bool force) {
  if (!device.removed) return;
  const bool waiting = device.safe < device.newest || (device.shown && !drained(device));
  if (waiting && (force || !device.shown)) {
    perform(session_->device_online(device.id, now_ms()));
    device.shown = true;
    device.more = true;
  } else if (!waiting && (force || device.shown)) {
    perform(session_->device_offline(device.id, now_ms()));
    device.shown = false;
  }
}

void EdgeNodeLoop::settle_removed() {
  std::vector<std::uint32_t> gone;
  for (auto& [id, device] : devices_) {
    settle(device, false);
    if (!device.removed || device.shown) continue;
    // A structured binding cannot be captured before C++20: the name can.
    const std::string& name = device.id;
    const auto waits = std::find_if(deferred_.begin(), deferred_.end(),
                                    [&](const DeviceConfig& c) { return device_name(c) == name; });
    if (waits != deferred_.end()) gone.push_back(id);
  }
  for (std::uint32_t id : gone) {
    // The device waiting for its Sparkplug id takes it now.
    save_progress(true);
    Device& device = devices_.at(id);
    const std::string name = device.id;
    perform(session_->remove_device(name, now_ms()));
    devices_.erase(id);
    const auto waits = std::find_if(deferred_.begin(), deferred_.end(),
                                    [&](const DeviceConfig& c) { return device_name(c) == name; });
    const DeviceConfig config = *waits;
    deferred_.erase(waits);
    try {
      add_device(config, true);
    } catch (const SparkplugError& e) {
      log(LogLevel::error, where_ + ": " + e.what());
    } catch (const StoreError& e) {
      log(LogLevel::error,
          where_ + ": device " + std::to_string(config.data_id) + " is not published: " + e.what());
    }
  }
}

std::uint64_t EdgeNodeLoop::now_ms() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void EdgeNodeLoop::run() {
  reconnect_.start(Clock::now());
  for (;;) {
    take_inbox();
    if (stop_seen_) break;
    const Clock::time_point now = Clock::now();
    if (link_ == Link::down && reconnect_.due(now)) attempt();
    send_rows();
    timers();
    settle_removed();
    write_reports();
    pollfd fds[1 + MqttConnection::kPollEntries];
    fds[0] = pollfd{inbox_.fd(), POLLIN, 0};
    connection_.poll_set(fds + 1);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_deadline(Clock::now()) - Clock::now());
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1000));
    if (::poll(fds, 1 + MqttConnection::kPollEntries, timeout) < 0) {
      for (pollfd& fd : fds) fd.revents = 0;
    }
    if (link_ != Link::down) service(fds + 1);
    publish_stats();
  }
  finish();
  publish_stats();
}

EdgeNodeLoop::Clock::time_point EdgeNodeLoop::next_deadline(Clock::time_point now) const {
  Clock::time_point until = now + std::chrono::seconds(1);
  if (link_ == Link::down) until = earliest(until, {reconnect_.retry()});
  // Rows to send only once born: before, they wait (no wake-up for them);
  // while the pace holds them, until it lets the next go.
  if (link_ == Link::up && session_->phase() == SessionPhase::kBorn) {
    if (pace_wait_.armed()) {
      until = std::min(until, *pace_wait_.at());
    } else if (!window_.full(unconfirmed_, unconfirmed_bytes_)) {
      for (const auto& [id, d] : devices_) {
        if (d.more) return now;
      }
    }
  }
  until = earliest(std::min(until, last_save_ + options_.save_every), {bounds_due_, backlog_due_});
  if (leave_by_) until = std::min(until, death_acknowledged_ ? now : *leave_by_);
  return until;
}

void EdgeNodeLoop::attempt() {
  BrokerFailure failure;
  ConnectPlan plan;
  try {
    // Saved before the CONNECT goes out: a restart never reuses it.
    plan = session_->prepare_connect(now_ms());
  } catch (const StoreError& e) {
    failures_.failed(std::string("cannot keep the next bdSeq: ") + e.what());
    reconnect_.failed(Clock::now());
    return;
  }
  bd_seq_ = plan.bd_seq;
  // The NDEATH of this session: the will the next CONNECT carries.
  next_will_ = {plan.will_topic, plan.will_payload, plan.will_qos, plan.will_retain};
  if (connection_.connect(failure)) {
    link_ = Link::connecting;
    connected_at_ = Clock::now();
    packets_in_ = 0;
    return;
  }
  session_->on_connection_lost();
  failures_.failed(failure.text, failure.kind);
  reconnect_.failed(Clock::now());
}

void EdgeNodeLoop::service(const pollfd* fds) {
  const std::int64_t up_s =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connected_at_).count();
  const std::uint64_t allowed = allowance_.limit(packets_in_, up_s, config_.broker.keep_alive_s) +
                                kMessageBytesFixed +
                                kMessageBytesPerSecond * static_cast<std::uint64_t>(up_s);
  BrokerFailure failure;
  bool over = false;
  const bool alive = connection_.service(fds, allowed, failure, over);
  handle_events();
  if (over) {
    lost("the broker sent more than " + std::to_string(allowed) + " bytes in " +
         std::to_string(up_s) + " s; the connection is made anew");
    return;
  }
  if (!alive && link_ != Link::down) lost(failure.text, failure.kind);
}

void EdgeNodeLoop::handle_events() {
  for (const MqttConnection::Event& event : connection_.take_events()) {
    switch (event.kind) {
      case MqttConnection::Event::Kind::connected: {
        ++packets_in_;
        link_ = Link::up;
        failures_.connected();
        reconnect_.connected();
        window_.connected(Clock::now());
        ++sessions_;
        perform(session_->on_connected(now_ms()));
        if (session_->phase() == SessionPhase::kBorn) born();
        break;
      }
      case MqttConnection::Event::Kind::refused:
      case MqttConnection::Event::Kind::subscribed:
        ++packets_in_;
        break;
      case MqttConnection::Event::Kind::delivered:
        if (event.value == death_mid_ && death_mid_ != 0) {
          ++packets_in_;
          death_acknowledged_ = true;
        } else if (barriers_.waiting() > 0) {
          barrier_acknowledged(event.value);
        }
        break;
    }
  }
  for (const MqttConnection::Message& message : connection_.take_messages()) {
    ++packets_in_;
    if (link_ != Link::up) break;
    on_message(message.topic, message.payload);
  }
}

void EdgeNodeLoop::on_message(const std::string& topic, const std::string& payload) {
  const std::uint64_t now = now_ms();
  if (topic == node_command_topic_) {
    perform(session_->on_node_command(payload, now));
    return;
  }
  if (state_topic_ && topic == *state_topic_) {
    const SessionPhase before = session_->phase();
    perform(session_->on_primary_host_state(payload, now));
    if (before != SessionPhase::kBorn && session_->phase() == SessionPhase::kBorn) born();
    return;
  }
  if (topic.compare(0, device_command_prefix_.size(), device_command_prefix_) == 0) {
    // Devices take no commands from upward: writes go through `smd-host write`.
    if (device_commands_++ == 0) {
      log(LogLevel::warn, where_ + ": a DCMD on " + topic +
                              " was not carried out: this node's devices take no commands "
                              "(later ones are only counted)");
    }
  }
}

void EdgeNodeLoop::perform(const std::vector<SessionAction>& actions) {
  for (const SessionAction& action : actions) {
    switch (action.kind) {
      case SessionAction::Kind::kSubscribe:
        if (link_ == Link::up) connection_.subscribe(action.topic, action.qos);
        break;
      case SessionAction::Kind::kPublish: {
        if (link_ != Link::up) break;
        int mid = 0;
        const int rc =
            connection_.publish(action.topic, action.payload, action.qos, action.retain, mid);
        if (rc != MOSQ_ERR_SUCCESS) {
          lost(std::string("cannot hand a message to libmosquitto: ") + mosquitto_strerror(rc));
          return;
        }
        if (action.topic == death_topic_) {
          death_mid_ = mid;
          death_acknowledged_ = false;
        }
        break;
      }
      case SessionAction::Kind::kDisconnect:
        // The primary host went away: this session ends plainly, the next
        // (a new bdSeq) waits for the host to be back.
        log(LogLevel::info, where_ +
                                ": the primary host went offline; this session ends and the "
                                "next waits for it to be back");
        // The DISCONNECT waits for the NDEATH's PUBACK (see timers()).
        leave_by_ = Clock::now() + options_.death_bound;
        connection_.forward();
        return;
      case SessionAction::Kind::kReport:
        log(LogLevel::warn, where_ + ": " + action.payload);
        break;
    }
  }
  connection_.forward();
}

void EdgeNodeLoop::born() {
  // Rows saved up to now were saved while no host application could have
  // them: they go as historical.
  for (auto& [id, device] : devices_) {
    try {
      device.newest = outbox_->newest_seq(id);
    } catch (const StoreError& e) {
      log(LogLevel::warn, where_ + ": " + e.what());
    }
    device.live_from = device.newest;
    device.more = true;
  }
}

void EdgeNodeLoop::lost(const std::string& cause, FailureKind kind) {
  if (leave_by_) {
    // Leaving anyway: the broker sends the will; the next session waits for
    // the primary host as planned.
    leave_by_.reset();
    rewind_to_safe();
  }
  const bool was_up = link_ == Link::up;
  link_ = Link::down;
  connection_.drop();
  failures_.failed(was_up ? "connection lost: " + cause : cause, kind);
  if (was_up) window_.lost();
  reconnect_.failed(Clock::now(), was_up);
  end_session();
}

void EdgeNodeLoop::end_session() {
  session_->on_connection_lost();
  // QoS 0 messages not covered by an acknowledged barrier may be lost with
  // the connection: the next session sends them again.
  barriers_.clear();
  open_barrier_ = Barrier{};
  unconfirmed_ = unconfirmed_bytes_ = 0;
  pace_wait_.disarm();
  death_mid_ = 0;
  for (auto& [id, device] : devices_) {
    device.sent = device.confirmed;
    device.more = true;
  }
}

void EdgeNodeLoop::rewind_to_safe() {
  confirmations_.clear();
  for (auto& [id, device] : devices_) device.confirmed = device.sent = device.safe;
}

void EdgeNodeLoop::take_inbox() {
  EdgeInbox::Taken taken = inbox_.take();
  for (std::uint32_t id : taken.committed) {
    if (auto it = devices_.find(id); it != devices_.end()) it->second.more = true;
  }
  for (const auto& [id, online] : taken.online) {
    const auto it = devices_.find(id);
    // A removed device is shown while its rows go out, whatever its last
    // poll said.
    if (it == devices_.end() || it->second.removed) continue;
    const std::uint64_t now = now_ms();
    perform(online ? session_->device_online(it->second.id, now)
                   : session_->device_offline(it->second.id, now));
    it->second.more = true;
  }
  for (const std::vector<FollowedDevice>& set : taken.device_sets) follow(set);
  if (taken.stop) stop_seen_ = true;
}

void EdgeNodeLoop::send_rows() {
  if (link_ != Link::up || session_->phase() != SessionPhase::kBorn) return;
  pace_wait_.disarm();
  bool sent_any = true;
  while (sent_any && !window_.full(unconfirmed_, unconfirmed_bytes_) && !pace_wait_.armed()) {
    sent_any = false;
    // Each turn starts after the device the last one stopped at: under a
    // pace or a full window, the first device would otherwise take every
    // DDATA and the others' rows never go.
    auto it = devices_.lower_bound(next_turn_);
    for (std::size_t n = 0; n < devices_.size(); ++n, ++it) {
      if (it == devices_.end()) it = devices_.begin();
      Device& device = it->second;
      next_turn_ = it->first + 1;
      if (!device.more) continue;
      if (send_from(device)) sent_any = true;
      if (link_ != Link::up) return;
      if (window_.full(unconfirmed_, unconfirmed_bytes_) || pace_wait_.armed()) break;
    }
  }
  const OpenBarrier open{!open_barrier_.upto.empty(), open_barrier_.records,
                         open_barrier_.opened_at};
  if (barrier_due(open, pace_wait_.armed(), Clock::now())) put_barrier();
}

// No room for another DDATA; noted, so the window may grow.
bool EdgeNodeLoop::window_full() {
  if (!window_.full(unconfirmed_, unconfirmed_bytes_)) return false;
  window_.waited_for_room();
  return true;
}

bool EdgeNodeLoop::send_from(Device& device) {
  const Clock::time_point now = Clock::now();
  // No more rows read than the pace lets go now: a slow pace would read a
  // batch for every DDATA.
  const std::size_t limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(options_.batch, std::max<std::uint64_t>(1, pace_.available(now))));
  std::vector<OutboxRow> rows;
  try {
    rows = outbox_->rows_after(device.config.data_id, device.sent, static_cast<int>(limit));
  } catch (const StoreError& e) {
    if (last_store_error_ != e.what()) log(LogLevel::warn, where_ + ": " + e.what());
    last_store_error_ = e.what();
    device.more = false;
    return false;
  }
  if (rows.size() < limit) device.more = false;
  bool sent_any = false;
  for (const OutboxRow& row : rows) {
    const std::optional<RecordReadings> readings =
        record_readings(device.config.data_id, row.record_type, row.record, row.time);
    if (readings) {
      if (window_full()) {
        device.more = true;
        return sent_any;
      }
      if (!pace_.allows(now)) {
        pace_wait_.arm(pace_.next_allowed(now));
        device.more = true;
        return sent_any;
      }
      const bool historical = row.seq <= device.live_from;
      const std::vector<SessionAction> actions =
          session_->record(device.id, readings->readings, readings->time_ms, historical, now_ms());
      // The device is not born (offline): its rows wait for its DBIRTH.
      if (actions.empty()) {
        device.more = false;
        return sent_any;
      }
      std::size_t bytes = 0;
      for (const SessionAction& action : actions) bytes += action.payload.size();
      perform(actions);
      if (link_ != Link::up) return sent_any;
      ++records_sent_;
      if (historical) ++historical_sent_;
      if (open_barrier_.records++ == 0) open_barrier_.opened_at = now;
      open_barrier_.bytes += bytes;
      ++unconfirmed_;
      unconfirmed_bytes_ += bytes;
    }
    device.sent = row.seq;
    open_barrier_.upto[device.config.data_id] = row.seq;
    sent_any = true;
    if (open_barrier_.records >= options_.messages_per_barrier) {
      put_barrier();
      if (link_ != Link::up) {
        device.more = true;
        return sent_any;
      }
    }
  }
  return sent_any;
}

void EdgeNodeLoop::put_barrier() {
  if (open_barrier_.upto.empty()) return;
  int mid = 0;
  const int rc = connection_.publish(barrier_topic_, "", 1, false, mid);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(std::string("cannot hand a barrier to libmosquitto: ") + mosquitto_strerror(rc));
    return;
  }
  connection_.forward();
  open_barrier_.number = next_barrier_++;
  const std::size_t bytes = open_barrier_.bytes;
  barriers_.add(mid, InFlightFlow::windowed, bytes, std::move(open_barrier_), Clock::now());
  open_barrier_ = Barrier{};
}

void EdgeNodeLoop::barrier_acknowledged(int mid) {
  const Clock::time_point now = Clock::now();
  std::optional<Barrier> acknowledged = barriers_.settle(mid, now);
  if (!acknowledged) return;  // a QoS 0 DDATA written
  ++packets_in_;
  // The broker acknowledges one connection's messages in order: the ones
  // before it are through as well.
  const std::uint64_t number = acknowledged->number;
  std::vector<Barrier> through =
      barriers_.settle_if([number](const Barrier& b) { return b.number < number; }, now);
  through.push_back(std::move(*acknowledged));
  std::sort(through.begin(), through.end(),
            [](const Barrier& a, const Barrier& b) { return a.number < b.number; });
  for (const Barrier& barrier : through) {
    Confirmation confirmation{now, {}};
    for (const auto& [id, seq] : barrier.upto) {
      if (auto device = devices_.find(id); device != devices_.end()) {
        device->second.confirmed = std::max(device->second.confirmed, seq);
      }
      confirmation.upto[id] = seq;
    }
    records_confirmed_ += barrier.records;
    unconfirmed_ -= std::min<std::size_t>(unconfirmed_, barrier.records);
    unconfirmed_bytes_ -= std::min(unconfirmed_bytes_, barrier.bytes);
    window_.acknowledged(now, barrier.records);
    confirmations_.push_back(std::move(confirmation));
  }
}

void EdgeNodeLoop::leave_if_due(Clock::time_point now) {
  if (!leave_by_ || (!death_acknowledged_ && now < *leave_by_)) return;
  leave_by_.reset();
  if (link_ != Link::down) connection_.disconnect(options_.timing.disconnect_bound);
  link_ = Link::down;
  rewind_to_safe();
  end_session();
  reconnect_.start(Clock::now());
}

void EdgeNodeLoop::timers() {
  const Clock::time_point now = Clock::now();
  leave_if_due(now);
  const auto window =
      config_.primary_host_id ? options_.rewind_window : std::chrono::milliseconds(0);
  while (!confirmations_.empty() && now - confirmations_.front().at >= window) {
    for (const auto& [id, seq] : confirmations_.front().upto) {
      if (auto device = devices_.find(id); device != devices_.end()) {
        device->second.safe = std::max(device->second.safe, seq);
      }
    }
    confirmations_.pop_front();
  }
  if (now - last_save_ >= options_.save_every) save_progress(false);
  if (now >= next_poll_) {
    next_poll_ = now + options_.timing.poll_history_every;
    poll_history();
  }
  if (bounds_due_.expired(now)) {
    apply_bounds();
    bounds_due_.arm(now + options_.timing.bounds_every);
  }
  if (backlog_due_.expired(now)) {
    report_backlog();
    backlog_due_.arm(now + options_.timing.backlog_report_every);
  }
  if (link_ == Link::up && barriers_.stalled(now)) {
    lost("the broker acknowledged nothing for " +
         std::to_string(options_.barrier_deadline.count() / 1000) + " s");
  }
  if (link_ == Link::connecting && now - connected_at_ > options_.barrier_deadline) {
    lost("no answer to the CONNECT for " +
         std::to_string(options_.barrier_deadline.count() / 1000) + " s");
  }
}

void EdgeNodeLoop::poll_history() {
  for (auto& [id, device] : devices_) {
    try {
      device.newest = outbox_->newest_seq(id);
    } catch (const StoreError& e) {
      if (last_store_error_ != e.what()) log(LogLevel::warn, where_ + ": " + e.what());
      last_store_error_ = e.what();
      return;
    }
    if (device.newest > device.sent) device.more = true;
  }
}

void EdgeNodeLoop::apply_bounds() {
  const OutboxLimits limits{config_.broker.outbox_max_records,
                            std::chrono::hours(config_.broker.outbox_max_age_hours)};
  try {
    const std::int64_t cutoff = outbox_->age_cutoff(
        std::chrono::duration_cast<std::chrono::seconds>(limits.max_age).count());
    for (auto& [id, device] : devices_) {
      const std::uint32_t data_id = id;
      device.newest = outbox_->newest_seq(data_id);
      // Only what was not written yet: a DDATA out waits for its barrier.
      const OutboxFloors floors =
          outbox_floors(limits, device.sent, device.newest, cutoff,
                        static_cast<int>(options_.batch), [&](std::int64_t after, int limit) {
                          return outbox_->rows_after(data_id, after, limit, false);
                        });
      skip_to(device, floors.by_count,
              "more than " + std::to_string(config_.broker.outbox_max_records) +
                  " waited (publish.sparkplug.outbox.maxRecords)");
      skip_to(device, floors.by_age,
              "older than " + std::to_string(config_.broker.outbox_max_age_hours) +
                  " h (publish.sparkplug.outbox.maxAgeHours)");
    }
  } catch (const StoreError& e) {
    if (last_store_error_ != e.what()) log(LogLevel::warn, where_ + ": " + e.what());
    last_store_error_ = e.what();
  }
}

// Everything up to `floor` counts as done, unsent: it is neither sent nor
// sent again after a lost connection, and it is saved as progress like a
// confirmed row.
void EdgeNodeLoop::skip_to(Device& device, std::int64_t floor, const std::string& cause) {
  if (floor <= device.sent) return;
  records_dropped_ += static_cast<std::uint64_t>(floor - device.sent);
  drops_.dropped(device.config.data_id, cause, device.sent + 1, floor);
  device.sent = floor;
  device.confirmed = std::max(device.confirmed, floor);
  device.safe = std::max(device.safe, floor);
}

// A backlog that grows while the session is up means the link (or the
// pace) carries less than the devices produce: said once per period.
void EdgeNodeLoop::report_backlog() {
  std::int64_t unsent = 0;
  for (const auto& [id, device] : devices_)
    unsent += std::max<std::int64_t>(0, device.newest - device.confirmed);
  const bool up = link_ == Link::up && session_->phase() == SessionPhase::kBorn;
  const std::optional<BacklogGrowth> growth =
      backlog_.look(unsent, records_confirmed_, up, window_.size());
  if (!growth) return;
  log(LogLevel::warn, backlog_growth_line(where_, *growth, options_.timing.backlog_report_every,
                                          window_.size(), config_.broker.max_records_per_second,
                                          "publish.sparkplug.maxRecordsPerSecond"));
}

void EdgeNodeLoop::write_reports() {
  for (const std::string& line : drops_.take_lines()) log(LogLevel::warn, line);
}

void EdgeNodeLoop::save_progress(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && now - last_save_ < options_.save_every) return;
  last_save_ = now;
  std::vector<std::pair<std::uint32_t, std::int64_t>> raised;
  for (const auto& [id, device] : devices_) {
    if (device.safe > device.saved) raised.emplace_back(id, device.safe);
  }
  if (raised.empty()) return;
  try {
    if (progress_sink_) {
      progress_sink_(raised);
    } else {
      store_->save_progress(raised);
    }
    for (const auto& [id, seq] : raised) devices_[id].saved = seq;
    last_store_error_.clear();
  } catch (const StoreError& e) {
    // Kept in memory and saved at the next turn; a kill meanwhile repeats rows.
    if (last_store_error_ != e.what()) log(LogLevel::warn, where_ + ": " + e.what());
    last_store_error_ = e.what();
  }
}

void EdgeNodeLoop::finish() {
  const auto serve_until = [this](Clock::time_point until, const auto& done) {
    while (link_ != Link::down && !done() && Clock::now() < until) {
      pollfd fds[MqttConnection::kPollEntries];
      connection_.poll_set(fds);
      ::poll(fds, MqttConnection::kPollEntries, 20);
      service(fds);
    }
  };
  if (link_ == Link::up && session_->phase() == SessionPhase::kBorn) {
    const Clock::time_point drain_until = Clock::now() + options_.timing.drain_bound;
    serve_until(drain_until, [this] {
      send_rows();
      bool more = false;
      for (const auto& [id, device] : devices_) more = more || device.more;
      return !more && barriers_.waiting() == 0;
    });
  }
  if (link_ == Link::up) {
    // The session's NDEATH, acknowledged before the DISCONNECT (which makes
    // the broker drop the will).
    int mid = 0;
    death_acknowledged_ = false;
    if (connection_.publish(death_topic_, build_node_death(bd_seq_, now_ms()), 1, false, mid) ==
        MOSQ_ERR_SUCCESS) {
      death_mid_ = mid;
      connection_.forward();
      serve_until(Clock::now() + options_.death_bound, [this] { return death_acknowledged_; });
    }
    if (link_ == Link::up) connection_.disconnect(options_.timing.disconnect_bound);
  }
  link_ = Link::down;
  const auto window =
      config_.primary_host_id ? options_.rewind_window : std::chrono::milliseconds(0);
  if (window.count() == 0) {
    for (auto& [id, device] : devices_) device.safe = std::max(device.safe, device.confirmed);
  }
  save_progress(true);
  drops_.flush();
  write_reports();
}

void EdgeNodeLoop::publish_stats() {
  std::int64_t unsent = 0;
  for (const auto& [id, device] : devices_)
    unsent += std::max<std::int64_t>(0, device.newest - device.saved);
  MutexLock lock(stats_mutex_);
  stats_.connected = link_ == Link::up;
  stats_.born = session_ && session_->phase() == SessionPhase::kBorn;
  stats_.sessions = sessions_;
  stats_.records_sent = records_sent_;
  stats_.historical_sent = historical_sent_;
  stats_.records_confirmed = records_confirmed_;
  stats_.records_dropped = records_dropped_;
  if (session_) {
    stats_.commands_refused =
        session_->commands().unsupported() + session_->commands().malformed() + device_commands_;
    stats_.rebirths = session_->commands().rebirths();
  }
  stats_.unsent = unsent;
}

EdgeNodeStats EdgeNodeLoop::stats() const {
  MutexLock lock(stats_mutex_);
  return stats_;
}

}  // namespace smd::sparkplug
