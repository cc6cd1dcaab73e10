// smd-host run as a Sparkplug B edge node whose pace holds rows back: a
// device a reload removes still sends every row it saved, in order, under
// its DBIRTH, and only then gets its DDEATH; it no longer counts among the
// node's devices, and the node's seq stays unbroken. A host application of
// the test's own reads the messages with the reference decoder.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/sparkplug_host_app.h"

namespace {

using smd_test::select_text;

// The reference decoder prints long integers as decimal strings.
std::uint64_t number(const Json::Value& value) {
  return value.isString() ? std::stoull(value.asString()) : value.asUInt64();
}

std::int64_t newest_seq(const std::string& db, int data_id) {
  const auto rows =
      select_text(db, "SELECT max(seq) FROM records WHERE data_id = " + std::to_string(data_id));
  return rows.empty() || rows[0].empty() || rows[0][0].empty() ? 0 : std::stoll(rows[0][0]);
}

class SparkplugReloadDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.start();
    app_ = std::make_unique<SparkplugHostApp>(broker_.port());
    ASSERT_TRUE(app_->wait_subscribed());
  }
  // Simulated devices `ids`, every 20 ms: 50 rows a second each, more than
  // the pace lets out, so a backlog waits at every reload.
  std::string config(const std::vector<int>& ids) const {
    const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
    host_config::HostConfig config;
    for (int id : ids) {
      Json::Value& device =
          config.add(host_config::device(id, host_config::simulator(registers), 20));
      device["transport"]["timeoutMs"] = 2000;
    }
    Json::Value& sparkplug = config.root()["publish"]["sparkplug"];
    sparkplug["host"] = "127.0.0.1";
    sparkplug["port"] = broker_.port();
    sparkplug["clientId"] = "edge-gw1";
    sparkplug["keepAliveS"] = 5;
    sparkplug["groupId"] = "plant";
    sparkplug["edgeNodeId"] = "gw1";
    sparkplug["maxRecordsPerSecond"] = 40;
    return config.write(folder_, "config.json");
  }
  std::vector<std::string> run_args(const std::string& config_path) const {
    return {"run", "--config", config_path, "--history", db()};
  }
  std::string topics() const {
    std::string all;
    for (const ReceivedMessage& m : app_->messages()) all += m.topic + "\n";
    return all;
  }
  std::string db() const { return folder_.file("history.db"); }
  std::size_t count_on(const std::string& topic) const {
    std::size_t n = 0;
    for (const ReceivedMessage& m : app_->messages()) n += m.topic == topic ? 1 : 0;
    return n;
  }

  TempFolder folder_{"smd-sparkplug-drain"};
  TempFolder broker_folder_{"smd-sparkplug-drain-broker"};
  MosquittoBroker broker_{broker_folder_.file("")};
  std::unique_ptr<SparkplugHostApp> app_;
};

TEST_F(SparkplugReloadDrainTest, ARemovedDeviceSendsEverySavedRowBeforeItsDeath) {
  const std::string data_8 = "spBv1.0/plant/DDATA/gw1/8";
  const std::string death_8 = "spBv1.0/plant/DDEATH/gw1/8";
  TempFolder run_folder("smd-sparkplug-drain-run");
  HostProcess host(run_folder, run_args(config({7, 8})));
  ASSERT_TRUE(eventually([&] { return count_on(data_8) >= 10; })) << host.err() << topics();
  config({7});
  host.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return count_on(death_8) == 1; }, std::chrono::seconds(60)))
      << host.err();
  // Device 7 goes on; 8's rows stay what they were at the removal.
  const std::size_t data_7 = count_on("spBv1.0/plant/DDATA/gw1/7");
  ASSERT_TRUE(eventually([&] { return count_on("spBv1.0/plant/DDATA/gw1/7") >= data_7 + 5; }))
      << host.err();
  EXPECT_EQ(host.stop(), 0) << host.err();

  const std::vector<ReceivedMessage> messages = app_->messages();
  const Json::Value decoded = decoded_messages(messages);
  if (decoded.isNull()) GTEST_SKIP() << "node or npm is not installed (scripts/setup.sh test)";
  ASSERT_EQ(decoded.size(), messages.size());

  const std::int64_t saved_8 = newest_seq(db(), 8);
  std::size_t sent_before_death = 0;
  bool dead = false;
  bool counted_one = false;
  std::uint64_t last_record_time = 0;
  std::optional<std::uint64_t> last_seq;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& topic = messages[i].topic;
    const Json::Value& payload = decoded[static_cast<Json::ArrayIndex>(i)];
    if (topic.find("/NDEATH/") != std::string::npos) continue;
    // seq: 0 at the NBIRTH, then one more for every message of the node.
    const std::uint64_t seq = number(payload["seq"]);
    if (topic.find("/NBIRTH/") == std::string::npos) {
      ASSERT_TRUE(last_seq.has_value()) << topic;
      EXPECT_EQ(seq, (*last_seq + 1) % 256) << "message " << i << " on " << topic;
    } else {
      EXPECT_EQ(seq, 0u);
    }
    last_seq = seq;
    if (topic == death_8) dead = true;
    if (topic == data_8) {
      EXPECT_FALSE(dead) << "a DDATA of 8 after its DDEATH";
      ++sent_before_death;
      const std::uint64_t record_time = number(payload["metrics"][0]["timestamp"]);
      EXPECT_GE(record_time, last_record_time) << "8's rows out of order at message " << i;
      last_record_time = record_time;
    }
    // The NDATA of the reload counts 7 only, while 8 still sends.
    if (topic.find("/NDATA/") != std::string::npos) {
      const Json::Value count = decoded_metric(payload, "Node Info/Device Count");
      if (!count.isNull() && number(count["value"]) == 1) counted_one = true;
    }
  }
  EXPECT_TRUE(counted_one);
  // No broker cut: each row of 8 exactly once, all before its DDEATH.
  EXPECT_EQ(sent_before_death, static_cast<std::size_t>(saved_8));
  const auto progress =
      select_text(db(), "SELECT acked_seq FROM sparkplug_progress WHERE data_id = 8");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(std::stoll(progress[0][0]), saved_8);
}

// A stop while a removed device drains keeps its unsent rows with its
// progress: a later run that configures it again sends them all.
TEST_F(SparkplugReloadDrainTest, AStopDuringTheDrainLeavesTheRestForALaterRun) {
  const std::string data_8 = "spBv1.0/plant/DDATA/gw1/8";
  {
    TempFolder run_folder("smd-sparkplug-drain-stop");
    HostProcess host(run_folder, run_args(config({7, 8})));
    ASSERT_TRUE(eventually([&] { return count_on(data_8) >= 10; })) << host.err();
    config({7});
    host.signal(SIGHUP);
    // The reload's NDATA: 8 is draining now.
    ASSERT_TRUE(eventually([&] { return app_->count_of("NDATA") >= 1; })) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }
  const std::int64_t saved_8 = newest_seq(db(), 8);
  const auto progress = [&] {
    const auto rows =
        select_text(db(), "SELECT acked_seq FROM sparkplug_progress WHERE data_id = 8");
    return rows.empty() ? std::int64_t{0} : std::stoll(rows[0][0]);
  };
  ASSERT_LT(progress(), saved_8) << "the drain ended before the stop; nothing left to test";
  {
    TempFolder run_folder("smd-sparkplug-drain-again");
    HostProcess host(run_folder, run_args(config({8})));
    ASSERT_TRUE(eventually([&] { return progress() >= saved_8; }, std::chrono::seconds(60)))
        << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }
  // Every row at least once (a stop may repeat what was not confirmed).
  EXPECT_GE(count_on(data_8), static_cast<std::size_t>(saved_8));
}

}  // namespace
