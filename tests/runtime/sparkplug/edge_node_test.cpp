// The edge node against a real mosquitto, read by a primary host application
// of the test's own through the reference decoder.
#include "sparkplug/edge_node.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>

#include "support/edge_node_config.h"
#include "support/history_rows.h"
#include "support/mqtt_broker.h"
#include "support/sparkplug_host_app.h"
#include "support/temp_folder.h"

namespace smd_runtime {
namespace {

using smd_test::save_record;
using smd_test::select_text;

// kSavedTime, 2026-12-18T09:30:01+01:00, in ms since 1970.
std::string saved_time_ms() {
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 18;
  utc.tm_hour = 8;
  utc.tm_min = 30;
  utc.tm_sec = 1;
  return std::to_string(static_cast<std::int64_t>(timegm(&utc)) * 1000);
}

std::size_t index_of(const std::vector<ReceivedMessage>& messages, const std::string& topic) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].topic == topic) return i;
  }
  return messages.size();
}

struct EdgeNodeRig {
  TempFolder folder{"edge-node"};
  MosquittoBroker broker{folder.path()};
  std::string db = folder.file("history.db");
  std::unique_ptr<HistoryStore> store;
  std::unique_ptr<SparkplugHostApp> app;

  EdgeNodeRig() {
    broker.start();
    store = HistoryStore::open(db, HistoryStore::Sync::normal);
    app = std::make_unique<SparkplugHostApp>(broker.port());
    EXPECT_TRUE(app->wait_subscribed());
  }
};

TEST(EdgeNode, SessionFromBirthToDeathReadsAsSparkplugB) {
  EdgeNodeRig rig;
  for (std::uint16_t n = 1; n <= 3; ++n) ASSERT_TRUE(save_record(*rig.store, 7, n));
  {
    EdgeNode node(edge_node_config(rig.broker.port()), "1.2.3", quick_edge_node_options());
    node.start(rig.db);
    ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("DDATA") >= 3; }));
    // Saved while the session is up: live.
    for (std::uint16_t n = 4; n <= 5; ++n) ASSERT_TRUE(save_record(*rig.store, 7, n));
    node.record_committed(7);
    ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("DDATA") >= 5; }));
    node.stop();
  }
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("NDEATH") >= 1; }));
  const std::vector<ReceivedMessage> messages = rig.app->messages();
  const Json::Value decoded = decoded_messages(messages);
  if (decoded.isNull()) GTEST_SKIP() << "node or npm is missing: no reference decoder";

  const std::size_t nbirth = index_of(messages, "spBv1.0/plant/NBIRTH/gw1");
  const std::size_t press_birth = index_of(messages, "spBv1.0/plant/DBIRTH/gw1/press-7");
  const std::size_t plain_birth = index_of(messages, "spBv1.0/plant/DBIRTH/gw1/8");
  const std::size_t first_data = index_of(messages, "spBv1.0/plant/DDATA/gw1/press-7");
  ASSERT_LT(first_data, messages.size());
  EXPECT_LT(nbirth, press_birth);
  EXPECT_LT(press_birth, first_data);
  EXPECT_LT(plain_birth, messages.size());

  const Json::Value& birth = decoded[static_cast<int>(nbirth)];
  EXPECT_EQ(birth["seq"].asString(), "0");
  EXPECT_EQ(decoded_metric(birth, "bdSeq")["value"].asString(), "0");
  EXPECT_EQ(decoded_metric(birth, "Node Control/Rebirth")["value"], Json::Value(false));
  EXPECT_EQ(decoded_metric(birth, "Node Info/Version")["value"].asString(), "1.2.3");
  EXPECT_EQ(decoded_metric(birth, "Node Info/Device Count")["value"].asString(), "2");

  const Json::Value voltage = decoded_metric(decoded[static_cast<int>(press_birth)], "val_0500");
  EXPECT_EQ(voltage["type"].asString(), "Float");
  EXPECT_EQ(voltage["properties"]["label"]["value"].asString(), "Voltage L1");
  EXPECT_EQ(voltage["properties"]["engUnit"]["value"].asString(), "V");

  // Every message after the NBIRTH takes the next seq, births and data alike.
  int expected_seq = 0;
  int data = 0;
  for (std::size_t i = nbirth; i < messages.size(); ++i) {
    if (messages[i].topic.find("/NDEATH/") != std::string::npos) continue;
    EXPECT_EQ(decoded[static_cast<int>(i)]["seq"].asString(), std::to_string(expected_seq++))
        << messages[i].topic;
    if (messages[i].topic != "spBv1.0/plant/DDATA/gw1/press-7") continue;
    const Json::Value& ddata = decoded[static_cast<int>(i)];
    ASSERT_EQ(ddata["metrics"].size(), 3u);
    const Json::Value& metric = ddata["metrics"][0];
    EXPECT_EQ(metric["alias"].asString(), voltage["alias"].asString());
    EXPECT_EQ(metric["type"].asString(), "Float");
    EXPECT_FLOAT_EQ(metric["value"].asFloat(), 1500.0f);
    EXPECT_EQ(metric["timestamp"].asString(), saved_time_ms());
    // The first three were saved before the births.
    EXPECT_EQ(metric["isHistorical"].asBool(), data < 3) << "DDATA " << data;
    ++data;
  }
  EXPECT_EQ(data, 5);

  const std::size_t death = index_of(messages, "spBv1.0/plant/NDEATH/gw1");
  ASSERT_LT(death, messages.size());
  EXPECT_FALSE(messages[death].retained);
  EXPECT_FALSE(decoded[static_cast<int>(death)].isMember("seq") &&
               !decoded[static_cast<int>(death)]["seq"].isNull());
  EXPECT_EQ(decoded_metric(decoded[static_cast<int>(death)], "bdSeq")["value"].asString(), "0");

  EXPECT_EQ(select_text(rig.db, "SELECT next_bd_seq FROM sparkplug_node"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(select_text(rig.db, "SELECT acked_seq FROM sparkplug_progress WHERE data_id = 7"),
            (std::vector<std::vector<std::string>>{{"5"}}));
}

}  // namespace
}  // namespace smd_runtime
