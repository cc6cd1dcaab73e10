#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sparkplug/bd_seq.h"
#include "sparkplug/node_command.h"
#include "sparkplug/payload_builder.h"
#include "sparkplug/primary_host_state.h"
#include "sparkplug/sequence_counter.h"
#include "sparkplug/sparkplug_namespace.h"
#include "sparkplug/topic.h"

namespace smd::sparkplug {

struct EdgeSessionSettings {
  SparkplugNode node;
  // Births wait for this host's STATE to say online; none: birth at once.
  std::optional<std::string> primary_host_id;
  std::string version;
  // Devices' metrics get aliases in their DBIRTH and DDATA sends only those.
  bool use_aliases = true;
};

// One thing the MQTT side must do, in the order given. A report is a line
// for the operator (in `payload`): the first of each kind of message from
// outside that the node could not use; later ones are only counted.
struct SessionAction {
  enum class Kind { kSubscribe, kPublish, kDisconnect, kReport };
  Kind kind = Kind::kPublish;
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

// What the CONNECT carries: the NDEATH as its will.
struct ConnectPlan {
  std::uint8_t bd_seq = 0;
  std::string will_topic;
  std::string will_payload;
  int will_qos = 1;
  bool will_retain = false;
};

enum class SessionPhase {
  kDisconnected,
  kConnecting,             // a CONNECT with this bdSeq is on its way
  kWaitingForPrimaryHost,  // connected; no birth until the host is online
  kBorn,                   // NBIRTH and the online devices' DBIRTHs sent
};

// The Sparkplug session rules of an edge node, as a state machine without
// sockets or clocks: each event takes the time and returns the messages to
// publish in order. Not thread-safe: one MQTT loop owns it.
class EdgeSession {
 public:
  EdgeSession(EdgeSessionSettings settings, BdSeqStore& bd_seq_store);

  SessionPhase phase() const { return phase_; }

  // Takes the next bdSeq (saved before it is returned) for a new CONNECT.
  ConnectPlan prepare_connect(std::uint64_t now_ms);
  // The CONNACK arrived: subscriptions, then births unless a primary host
  // is awaited.
  std::vector<SessionAction> on_connected(std::uint64_t now_ms);
  // The connection is gone; the broker sends the will.
  void on_connection_lost();
  // A STATE message of the primary host. A malformed one leaves the session
  // as it was; it is counted, the first reported.
  std::vector<SessionAction> on_primary_host_state(std::string_view json, std::uint64_t now_ms);
  std::uint64_t malformed_states() const { return malformed_states_; }
  // An NCMD: a rebirth request gives all births again; anything else is
  // counted by kind, the first of each kind reported.
  std::vector<SessionAction> on_node_command(std::string_view payload, std::uint64_t now_ms);
  const NodeCommandReader& commands() const { return commands_; }

  // A device and the metrics it will ever send (aliases are given here).
  // Throws SparkplugError for an id that is not one topic level or is known.
  std::vector<SessionAction> add_device(const std::string& device_id,
                                        std::vector<DeviceMetric> metrics, std::uint64_t now_ms);
  std::vector<SessionAction> remove_device(const std::string& device_id, std::uint64_t now_ms);
  // A device a reload removed whose saved rows still go out: it keeps its
  // DBIRTH (and gets it in every birth while it is online) so its DDATA are
  // legal, but no longer counts among the node's devices. resume_device
  // counts it again (added back before it was removed for good).
  std::vector<SessionAction> retire_device(const std::string& device_id, std::uint64_t now_ms);
  std::vector<SessionAction> resume_device(const std::string& device_id, std::uint64_t now_ms);
  std::vector<SessionAction> device_offline(const std::string& device_id, std::uint64_t now_ms);
  std::vector<SessionAction> device_online(const std::string& device_id, std::uint64_t now_ms);

  // One record of a device: a DDATA, or nothing while the device or the
  // node is not born (the caller keeps the record and sends it later as
  // historical). Throws SparkplugError for a metric the DBIRTH did not declare.
  std::vector<SessionAction> record(
      const std::string& device_id,
      const std::vector<std::pair<std::string, std::optional<float>>>& readings,
      std::uint64_t record_time_ms, bool historical, std::uint64_t now_ms);

 private:
  struct Device {
    std::vector<DeviceMetric> metrics;
    bool online = true;
    bool born = false;
    bool leaving = false;  // removed by a reload, its rows still going out
  };

  Device& known_device(const std::string& device_id);
  std::vector<SessionAction> births(std::uint64_t now_ms);
  void add_device_birth(std::vector<SessionAction>& actions, const std::string& id, Device& device,
                        std::uint64_t now_ms);
  void add_device_death(std::vector<SessionAction>& actions, const std::string& id, Device& device,
                        std::uint64_t now_ms);
  void add_device_count(std::vector<SessionAction>& actions, std::uint64_t now_ms);
  std::uint32_t device_count() const;
  SessionAction publish(std::string topic, std::string payload) const;
  static SessionAction report(std::string text);

  EdgeSessionSettings settings_;
  BdSeqStore& bd_seq_store_;
  SessionPhase phase_ = SessionPhase::kDisconnected;
  std::uint8_t bd_seq_ = 0;
  SequenceCounter seq_;
  PrimaryHostWatch primary_host_;
  NodeCommandReader commands_;
  std::uint64_t malformed_states_ = 0;
  std::map<std::string, Device> devices_;
  std::uint64_t next_alias_ = 1;
};

}  // namespace smd::sparkplug
