/*
 * Builds the MQTT topic strings of an edge node, its devices and the primary host. Ids are checked
 * before they go into a topic, since a '/' would add a level and '+' or '#' are wildcards. The
 * node's two ids are checked once at construction, a device or host id on each call. A bad id
 * throws SparkplugError naming its setting, while a message kind given to the wrong method is a
 * programming error and throws std::logic_error.
 */
#include "sparkplug/topic.h"

#include <stdexcept>

#include "sparkplug/sparkplug_error.h"

namespace smd::sparkplug {
namespace {

constexpr std::string_view kNamespace = "spBv1.0";

// Decides which topic shape a kind gets: node_topic() refuses the kinds named here and
// device_topic() refuses the rest, so a new device kind must be added here too.
bool is_device_message(SparkplugMessage kind) {
  return kind == SparkplugMessage::kDBirth || kind == SparkplugMessage::kDDeath ||
         kind == SparkplugMessage::kDData || kind == SparkplugMessage::kDCmd;
}

std::string_view message_level(SparkplugMessage kind) {
  switch (kind) {
    case SparkplugMessage::kNBirth:
      return "NBIRTH";
    case SparkplugMessage::kNDeath:
      return "NDEATH";
    case SparkplugMessage::kNData:
      return "NDATA";
    case SparkplugMessage::kNCmd:
      return "NCMD";
    case SparkplugMessage::kDBirth:
      return "DBIRTH";
    case SparkplugMessage::kDDeath:
      return "DDEATH";
    case SparkplugMessage::kDData:
      return "DDATA";
    case SparkplugMessage::kDCmd:
      return "DCMD";
  }
  // Reached only by a value that is no enumerator. The switch has no default label, so a compiler
  // can warn when a new kind lacks its case.
  throw std::logic_error("unknown Sparkplug message kind");
}

}  // namespace

void check_sparkplug_id(std::string_view id, std::string_view key_path) {
  if (id.empty()) {
    throw SparkplugError(std::string(key_path) +
                         ": is empty; give a Sparkplug id of at least one character");
  }
  // Bytes are compared as unsigned, so the UTF-8 bytes from 0x80 up pass; as signed chars they
  // would be negative and count as below 0x20.
  for (const char c : id) {
    // MQTT forbids NUL in a topic and control characters make topics no one
    // can type or read in a log.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw SparkplugError(std::string(key_path) + ": holds the control character " +
                           std::to_string(static_cast<unsigned char>(c)) +
                           "; give a Sparkplug id of printable characters");
    }
  }
  // The message names the first such character: for "a/b+c" it is '/'.
  const auto bad = id.find_first_of("/+#");
  if (bad != std::string_view::npos) {
    throw SparkplugError(
        std::string(key_path) + ": \"" + std::string(id) + "\" holds '" + id[bad] +
        "', which cannot be part of one MQTT topic level; choose an id without '/', '+' and '#'");
  }
}

SparkplugNode::SparkplugNode(std::string group_id, std::string_view group_key,
                             std::string edge_node_id, std::string_view node_key)
    : group_id_(std::move(group_id)), edge_node_id_(std::move(edge_node_id)) {
  // The members are checked because the parameters have been moved from. With both ids bad, the
  // error names the group's key.
  check_sparkplug_id(group_id_, group_key);
  check_sparkplug_id(edge_node_id_, node_key);
}

// "spBv1.0/<group>/<kind>/<edge node>": a node's topic, and a device's below it.
std::string SparkplugNode::topic_of(SparkplugMessage kind) const {
  std::string topic(kNamespace);
  topic.append("/")
      .append(group_id_)
      .append("/")
      .append(message_level(kind))
      .append("/")
      .append(edge_node_id_);
  return topic;
}

std::string SparkplugNode::node_topic(SparkplugMessage kind) const {
  if (is_device_message(kind)) throw std::logic_error("a device message needs a device topic");
  return topic_of(kind);
}

std::string SparkplugNode::device_topic(SparkplugMessage kind, std::string_view device_id,
                                        std::string_view device_key) const {
  if (!is_device_message(kind)) throw std::logic_error("a node message has no device topic");
  check_sparkplug_id(device_id, device_key);
  // Group g, node n and device d with kDData give "spBv1.0/g/DDATA/n/d".
  return topic_of(kind).append("/").append(device_id);
}

std::string primary_host_state_topic(std::string_view host_id, std::string_view key_path) {
  check_sparkplug_id(host_id, key_path);
  return std::string(kNamespace) + "/STATE/" + std::string(host_id);
}

}  // namespace smd::sparkplug
