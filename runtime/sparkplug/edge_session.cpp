/*
 * Turns events of the MQTT connection, the primary host and the devices into ordered lists of
 * messages for the caller to send; it sends nothing itself. A connection goes through
 * prepare_connect, then on_connected, then the births, at once or after the host's online STATE.
 * The phase, each device's born flag and one sequence counter are shared by the methods and decide
 * whether an event yields messages now or only changes what the next births will say. Numbers are
 * taken in the order the messages are put in the list, so the caller must keep that order.
 */
#include "sparkplug/edge_session.h"

#include <stdexcept>

#include "sparkplug/sparkplug_error.h"

namespace smd::sparkplug {
namespace {

// Commands and STATE must not be lost to a busy link; births and data go at
// QoS 0, as host applications expect them.
constexpr int kSubscriptionQos = 1;
// Used for the will and for the NDEATH published before an orderly disconnect, so both forms of
// the death go out alike.
constexpr int kDeathQos = 1;
constexpr const char* kDeviceKey = "sparkplug device id";

}  // namespace

EdgeSession::EdgeSession(EdgeSessionSettings settings, BdSeqStore& bd_seq_store)
    : settings_(std::move(settings)), bd_seq_store_(bd_seq_store) {
  // Checked here so that a bad host id shows at construction, not when on_connected first builds
  // the STATE topic.
  if (settings_.primary_host_id)
    check_sparkplug_id(*settings_.primary_host_id, "sparkplug primary host id");
}

// Must come before each on_connected. The bdSeq taken here goes into the will and is kept in
// bd_seq_, because the NBIRTH of this connection has to carry the same number for a host to match
// the death to the birth.
ConnectPlan EdgeSession::prepare_connect(std::uint64_t now_ms) {
  ConnectPlan plan;
  plan.bd_seq = take_bd_seq_for_connect(bd_seq_store_);
  plan.will_topic = settings_.node.node_topic(SparkplugMessage::kNDeath);
  plan.will_payload = build_node_death(plan.bd_seq, now_ms);
  plan.will_qos = kDeathQos;
  bd_seq_ = plan.bd_seq;
  phase_ = SessionPhase::kConnecting;
  // A new session has announced no device yet; a flag left over would let record send DDATA ahead
  // of its DBIRTH.
  for (auto& entry : devices_) entry.second.born = false;
  return plan;
}

// Subscriptions go first in the list, so a command sent in answer to the births finds the node
// already listening.
std::vector<SessionAction> EdgeSession::on_connected(std::uint64_t now_ms) {
  if (phase_ != SessionPhase::kConnecting)
    throw std::logic_error("connected without a prepared CONNECT");
  std::vector<SessionAction> actions;
  const auto subscribe = [&actions](std::string topic) {
    actions.push_back(
        {SessionAction::Kind::kSubscribe, std::move(topic), {}, kSubscriptionQos, false});
  };
  subscribe(settings_.node.node_topic(SparkplugMessage::kNCmd));
  // For group G1 and node N1 this gives spBv1.0/G1/DCMD/N1/+. The + stands for one topic level, so
  // devices added later need no subscription of their own.
  subscribe("spBv1.0/" + settings_.node.group_id() + "/DCMD/" + settings_.node.edge_node_id() +
            "/+");
  if (settings_.primary_host_id) {
    subscribe(primary_host_state_topic(*settings_.primary_host_id, "sparkplug primary host id"));
    // From here only an accepted online STATE leads to the births; a rebirth command does not get
    // past this phase.
    phase_ = SessionPhase::kWaitingForPrimaryHost;
    return actions;
  }
  for (auto& action : births(now_ms)) actions.push_back(std::move(action));
  return actions;
}

// Also called when the node ends the session itself. Devices keep their metrics, aliases and
// online flag for the next births.
void EdgeSession::on_connection_lost() {
  phase_ = SessionPhase::kDisconnected;
  for (auto& entry : devices_) entry.second.born = false;
}

std::vector<SessionAction> EdgeSession::on_primary_host_state(std::string_view json,
                                                              std::uint64_t now_ms) {
  PrimaryHostState state;
  try {
    state = parse_primary_host_state(json);
  } catch (const SparkplugError& error) {
    // Anyone allowed to publish on the STATE topic can send this: it must not
    // stop the node, nor flood the log.
    if (malformed_states_++ != 0) return {};
    return {
        report(std::string(error.what()) + " (on " +
               primary_host_state_topic(*settings_.primary_host_id, "sparkplug primary host id") +
               "; later ones are only counted)")};
  }
  // A STATE that is not accepted changes nothing, whatever the phase.
  if (!primary_host_.accept(state)) return {};
  if (phase_ == SessionPhase::kWaitingForPrimaryHost && state.online) return births(now_ms);
  if (phase_ == SessionPhase::kBorn && !state.online) {
    // The host lost track of us: end this session plainly so that the next
    // one, with a new bdSeq, is born again once the host is back.
    std::vector<SessionAction> actions;
    // An orderly DISCONNECT makes the broker discard the will, so the NDEATH has to be published
    // explicitly, with the bdSeq of this session, and ahead of the disconnect.
    actions.push_back(publish(settings_.node.node_topic(SparkplugMessage::kNDeath),
                              build_node_death(bd_seq_, now_ms)));
    // publish() makes every message QoS 0; the death is raised afterwards.
    actions.back().qos = kDeathQos;
    actions.push_back({SessionAction::Kind::kDisconnect, {}, {}, 0, false});
    // The phase is now kDisconnected, so a later online STATE yields no births until
    // prepare_connect and on_connected have run again.
    on_connection_lost();
    return actions;
  }
  return {};
}

std::vector<SessionAction> EdgeSession::on_node_command(std::string_view payload,
                                                        std::uint64_t now_ms) {
  // Reading comes before the phase check, so commands are counted and first ones reported even
  // while the node is not born.
  NodeCommandVerdict verdict = commands_.read(payload);
  if (verdict.first_report) return {report(std::move(*verdict.first_report))};
  if (verdict.kind != NodeCommandKind::kRebirth || phase_ != SessionPhase::kBorn) return {};
  return births(now_ms);
}

std::vector<SessionAction> EdgeSession::add_device(const std::string& device_id,
                                                   std::vector<DeviceMetric> metrics,
                                                   std::uint64_t now_ms) {
  // Both checks precede any change, so a refused device uses up no alias and leaves the map as it
  // was.
  check_sparkplug_id(device_id, kDeviceKey);
  if (devices_.count(device_id) != 0) {
    throw SparkplugError("sparkplug device id \"" + device_id +
                         "\" is given to two devices; give each its own");
  }
  // Aliases run through the whole node, not per device: a first device with 3 metrics gets 1 to 3,
  // the next starts at 4. Those of a removed device are not given out again. 0 means no alias, and
  // the payloads then carry the name.
  for (DeviceMetric& metric : metrics) metric.alias = settings_.use_aliases ? next_alias_++ : 0;
  Device& device = devices_[device_id];
  device.metrics = std::move(metrics);
  std::vector<SessionAction> actions;
  // Before the births nothing is sent; births() will announce the device and count it.
  if (phase_ == SessionPhase::kBorn) {
    add_device_birth(actions, device_id, device, now_ms);
    add_device_count(actions, now_ms);
  }
  return actions;
}

std::vector<SessionAction> EdgeSession::remove_device(const std::string& device_id,
                                                      std::uint64_t now_ms) {
  std::vector<SessionAction> actions;
  Device& device = known_device(device_id);
  // Read before the erase destroys the device. A retired device already left the count in
  // retire_device, so removing it sends no second count.
  const bool counted = !device.leaving;
  add_device_death(actions, device_id, device, now_ms);
  // Erased after its DDEATH is built but before the count, since device_count() walks this map.
  devices_.erase(device_id);
  if (phase_ == SessionPhase::kBorn && counted) add_device_count(actions, now_ms);
  return actions;
}

std::vector<SessionAction> EdgeSession::retire_device(const std::string& device_id,
                                                      std::uint64_t now_ms) {
  Device& device = known_device(device_id);
  std::vector<SessionAction> actions;
  // A repeated call sends nothing, so the count is published only when it changes.
  if (device.leaving) return actions;
  device.leaving = true;
  if (phase_ == SessionPhase::kBorn) add_device_count(actions, now_ms);
  return actions;
}

std::vector<SessionAction> EdgeSession::resume_device(const std::string& device_id,
                                                      std::uint64_t now_ms) {
  Device& device = known_device(device_id);
  std::vector<SessionAction> actions;
  if (!device.leaving) return actions;
  device.leaving = false;
  if (phase_ == SessionPhase::kBorn) add_device_count(actions, now_ms);
  return actions;
}

std::vector<SessionAction> EdgeSession::device_offline(const std::string& device_id,
                                                       std::uint64_t now_ms) {
  Device& device = known_device(device_id);
  // Kept even when no DDEATH can go out, so the next births leave this device out.
  device.online = false;
  std::vector<SessionAction> actions;
  add_device_death(actions, device_id, device, now_ms);
  return actions;
}

std::vector<SessionAction> EdgeSession::device_online(const std::string& device_id,
                                                      std::uint64_t now_ms) {
  Device& device = known_device(device_id);
  device.online = true;
  std::vector<SessionAction> actions;
  // The born check keeps a repeated call from sending a second DBIRTH.
  if (phase_ == SessionPhase::kBorn && !device.born)
    add_device_birth(actions, device_id, device, now_ms);
  return actions;
}

std::vector<SessionAction> EdgeSession::record(
    const std::string& device_id,
    const std::vector<std::pair<std::string, std::optional<float>>>& readings,
    std::uint64_t record_time_ms, bool historical, std::uint64_t now_ms) {
  Device& device = known_device(device_id);
  DeviceData data;
  data.record_time_ms = record_time_ms;
  data.historical = historical;
  // Names are checked before the born check below, so an undeclared metric throws even while
  // nothing could be sent.
  for (const auto& [name, value] : readings) {
    const DeviceMetric* declared = nullptr;
    for (const DeviceMetric& metric : device.metrics) {
      if (metric.name == name) declared = &metric;
    }
    if (declared == nullptr) {
      throw SparkplugError("device \"" + device_id + "\" has no metric \"" + name +
                           "\" in its DBIRTH; declare every signal when the device is added");
    }
    // The reading points into device.metrics, which stays unchanged until the payload is built
    // below.
    data.readings.push_back({declared, value});
  }
  if (phase_ != SessionPhase::kBorn || !device.born) return {};
  data.send_time_ms = now_ms;
  // Taken only once the DDATA is certain to be built; a number taken and not sent would look like
  // a lost message to the host.
  data.seq = seq_.take();
  std::vector<SessionAction> actions;
  actions.push_back(
      publish(settings_.node.device_topic(SparkplugMessage::kDData, device_id, kDeviceKey),
              build_device_data(data)));
  return actions;
}

EdgeSession::Device& EdgeSession::known_device(const std::string& device_id) {
  const auto found = devices_.find(device_id);
  if (found == devices_.end()) {
    throw SparkplugError("sparkplug device id \"" + device_id + "\" is not a device of this node");
  }
  return found->second;
}

// Serves the first births of a connection and a rebirth alike. A rebirth keeps bd_seq_, because
// the will held by the broker still carries it.
std::vector<SessionAction> EdgeSession::births(std::uint64_t now_ms) {
  std::vector<SessionAction> actions;
  NodeBirth birth;
  birth.send_time_ms = now_ms;
  birth.bd_seq = bd_seq_;
  birth.version = settings_.version;
  birth.device_count = device_count();
  // Restarts the numbering ahead of the DBIRTHs, to match the seq 0 that build_node_birth writes.
  seq_.start_birth();
  actions.push_back(
      publish(settings_.node.node_topic(SparkplugMessage::kNBirth), build_node_birth(birth)));
  phase_ = SessionPhase::kBorn;
  for (auto& [id, device] : devices_) {
    // Cleared for offline devices too, so after a rebirth they need a new DBIRTH before any DDATA.
    device.born = false;
    if (device.online) add_device_birth(actions, id, device, now_ms);
  }
  return actions;
}

void EdgeSession::add_device_birth(std::vector<SessionAction>& actions, const std::string& id,
                                   Device& device, std::uint64_t now_ms) {
  DeviceBirth birth;
  birth.send_time_ms = now_ms;
  birth.seq = seq_.take();
  birth.metrics = &device.metrics;
  actions.push_back(publish(settings_.node.device_topic(SparkplugMessage::kDBirth, id, kDeviceKey),
                            build_device_birth(birth)));
  device.born = true;
}

void EdgeSession::add_device_death(std::vector<SessionAction>& actions, const std::string& id,
                                   Device& device, std::uint64_t now_ms) {
  // A host knows a device only from its DBIRTH in this session, so without one there is no death
  // to send and no sequence number is used.
  if (phase_ != SessionPhase::kBorn || !device.born) return;
  actions.push_back(publish(settings_.node.device_topic(SparkplugMessage::kDDeath, id, kDeviceKey),
                            build_device_death(now_ms, seq_.take())));
  device.born = false;
}

void EdgeSession::add_device_count(std::vector<SessionAction>& actions, std::uint64_t now_ms) {
  actions.push_back(publish(settings_.node.node_topic(SparkplugMessage::kNData),
                            build_device_count_data(device_count(), now_ms, seq_.take())));
}

// Offline devices count, leaving ones do not: of 4 devices with one offline and one leaving, the
// result is 3.
std::uint32_t EdgeSession::device_count() const {
  std::uint32_t count = 0;
  for (const auto& entry : devices_) {
    if (!entry.second.leaving) ++count;
  }
  return count;
}

SessionAction EdgeSession::report(std::string text) {
  return {SessionAction::Kind::kReport, {}, std::move(text), 0, false};
}

SessionAction EdgeSession::publish(std::string topic, std::string payload) const {
  return {SessionAction::Kind::kPublish, std::move(topic), std::move(payload), 0, false};
}

}  // namespace smd::sparkplug
