#pragma once

#include <string>
#include <string_view>

#include "sparkplug/sparkplug_namespace.h"

namespace smd::sparkplug {

// The message kinds of the Sparkplug B topic namespace an edge node uses.
enum class SparkplugMessage { kNBirth, kNDeath, kNData, kNCmd, kDBirth, kDDeath, kDData, kDCmd };

// Refuses an id that cannot be one topic level: empty, or holding '/', '+'
// or '#'. `key_path` names the setting the id came from, for the message.
void check_sparkplug_id(std::string_view id, std::string_view key_path);

// A group id and edge node id, each checked once at construction.
class SparkplugNode {
 public:
  // Throws SparkplugError naming `group_key` or `node_key`.
  SparkplugNode(std::string group_id, std::string_view group_key, std::string edge_node_id,
                std::string_view node_key);

  const std::string& group_id() const { return group_id_; }
  const std::string& edge_node_id() const { return edge_node_id_; }

  // spBv1.0/<group>/<N...>/<node>; refuses a device message kind.
  std::string node_topic(SparkplugMessage kind) const;
  // spBv1.0/<group>/<D...>/<node>/<device>; refuses a node message kind and
  // a device id that is not one topic level (named by `device_key`).
  std::string device_topic(SparkplugMessage kind, std::string_view device_id,
                           std::string_view device_key) const;

 private:
  std::string topic_of(SparkplugMessage kind) const;
  std::string group_id_;
  std::string edge_node_id_;
};

// spBv1.0/STATE/<primary host id>, where the primary host announces itself.
std::string primary_host_state_topic(std::string_view host_id, std::string_view key_path);

}  // namespace smd::sparkplug
