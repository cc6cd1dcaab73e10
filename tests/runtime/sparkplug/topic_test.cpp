/*
 * Checks the topic strings made by SparkplugNode and primary_host_state_topic, and the refusal of
 * ids that do not form exactly one topic level. Each id is passed together with the key path it
 * came from, and the error text begins with that path. A bad id raises SparkplugError, while a
 * message kind given to the wrong topic method raises std::logic_error.
 */
#include "sparkplug/topic.h"

#include <gtest/gtest.h>

#include "sparkplug/sparkplug_error.h"

namespace smd::sparkplug {
namespace {

TEST(SparkplugTopic, NodeAndDeviceTopicsFollowTheNamespace) {
  const SparkplugNode node("plant", "sparkplug.group_id", "gateway-7", "sparkplug.edge_node_id");
  EXPECT_EQ(node.node_topic(SparkplugMessage::kNBirth), "spBv1.0/plant/NBIRTH/gateway-7");
  EXPECT_EQ(node.node_topic(SparkplugMessage::kNDeath), "spBv1.0/plant/NDEATH/gateway-7");
  EXPECT_EQ(node.node_topic(SparkplugMessage::kNData), "spBv1.0/plant/NDATA/gateway-7");
  EXPECT_EQ(node.node_topic(SparkplugMessage::kNCmd), "spBv1.0/plant/NCMD/gateway-7");
  EXPECT_EQ(node.device_topic(SparkplugMessage::kDBirth, "meter1", "devices[0].id"),
            "spBv1.0/plant/DBIRTH/gateway-7/meter1");
  EXPECT_EQ(node.device_topic(SparkplugMessage::kDDeath, "meter1", "devices[0].id"),
            "spBv1.0/plant/DDEATH/gateway-7/meter1");
  EXPECT_EQ(node.device_topic(SparkplugMessage::kDData, "meter1", "devices[0].id"),
            "spBv1.0/plant/DDATA/gateway-7/meter1");
  EXPECT_EQ(node.device_topic(SparkplugMessage::kDCmd, "meter1", "devices[0].id"),
            "spBv1.0/plant/DCMD/gateway-7/meter1");
  EXPECT_EQ(primary_host_state_topic("scada", "sparkplug.primary_host_id"), "spBv1.0/STATE/scada");
  // The ids are valid here, so only the mismatch can throw: a device message has no node topic,
  // and a node message has no device topic.
  EXPECT_THROW(node.node_topic(SparkplugMessage::kDData), std::logic_error);
  EXPECT_THROW(node.device_topic(SparkplugMessage::kNData, "meter1", "k"), std::logic_error);
}

TEST(SparkplugTopic, IdsThatAreNotOneTopicLevelAreRefusedByKeyPath) {
  struct Case {
    std::string id;
    std::string expected_part;
  };
  // The explicit length 3 keeps the NUL inside the id; from a bare literal the string would end
  // after "a". Control characters are reported by decimal code, so a newline appears as 10.
  const Case cases[] = {
      {"", "is empty"},
      {"a/b", "'/'"},
      {"+", "'+'"},
      {"line#2", "'#'"},
      {"/", "'/'"},
      {std::string("a\0b", 3), "control character 0"},
      {"meter\n1", "control character 10"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.id);
    // Every bad id is tried in all four places that take one. place selects the case here and the
    // expected key path in keys below, so both must keep the same order.
    for (int place = 0; place < 4; ++place) {
      try {
        switch (place) {
          case 0:
            SparkplugNode(bad.id, "sparkplug.group_id", "node", "sparkplug.edge_node_id");
            break;
          case 1:
            SparkplugNode("group", "sparkplug.group_id", bad.id, "sparkplug.edge_node_id");
            break;
          case 2:
            // The node itself is valid, so the refusal has to come from device_topic, which checks
            // the device id on the call.
            SparkplugNode("g", "k", "n", "k")
                .device_topic(SparkplugMessage::kDData, bad.id, "devices[3].id");
            break;
          case 3:
            primary_host_state_topic(bad.id, "sparkplug.primary_host_id");
            break;
        }
        ADD_FAILURE() << "accepted in place " << place;
      } catch (const SparkplugError& error) {
        const std::string text = error.what();
        const char* keys[] = {"sparkplug.group_id", "sparkplug.edge_node_id", "devices[3].id",
                              "sparkplug.primary_host_id"};
        // rfind with position 0 can match only at the start, so a result of 0 means the text
        // begins with the key path.
        EXPECT_EQ(text.rfind(keys[place], 0), 0u) << text;
        EXPECT_NE(text.find(bad.expected_part), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace smd::sparkplug
