// What reaches the broker as reloads change the devices, against a real
// mosquitto on 127.0.0.1: an added device from its first row, a removed one
// to its last and then a retained status saying it was removed, a changed
// one on its stream without a gap; and one time shape for every line.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_streams.h"
#include "support/posix_regex.h"
#include "support/qv520_round_image.h"

#ifdef SMD_HOST_EXECUTABLE

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using smd_test::all_received;
using smd_test::payloads;
using smd_test::received_seqs;
using smd_test::saved_seqs;
const auto parse = smd_test::parse_json;

using TimeShape = PosixRegex;

// The host's clock: milliseconds and the offset, as every line has it.
const TimeShape kClockTime(
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}$");
// A device's stamp: its seconds and the offset.
const TimeShape kStampTime(
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}$");

class MqttReloadTest : public ::testing::Test {
 protected:
  MqttReloadTest() { folder_.write("registers.json", register_file()); }

  Json::Value mqtt() const {
    Json::Value mqtt;
    mqtt["host"] = "127.0.0.1";
    mqtt["port"] = broker_.port();
    mqtt["clientId"] = "gateway-1";
    mqtt["keepAliveS"] = 5;
    return mqtt;
  }
  // `devices` as (dataId, poll interval), each on a simulated line of its own.
  void write_config(const std::vector<std::pair<int, int>>& devices,
                    const Json::Value& signals_of_7 = Json::Value()) const {
    HostConfig config;
    for (const auto& [id, poll_ms] : devices) {
      Json::Value& entry = config.add(device(id, simulator("registers.json"), poll_ms));
      if (id == 7 && !signals_of_7.isNull()) entry["signals"] = signals_of_7;
    }
    config.root()["publish"]["mqtt"] = mqtt();
    config.write(folder_);
  }
  std::vector<std::string> run_args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"run", "--config",  folder_.file("host.json"),    "--history",
                                     db(),  "--records", folder_.file("records.jsonl")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string db() const { return folder_.file("history.db"); }

  TempFolder folder_{"smd-mqtt-reload"};
  TempFolder broker_folder_{"smd-mqtt-reload-broker"};
  MosquittoBroker broker_{broker_folder_.file("")};
};

// 7 stays, 8 is removed, 9 added, 10 changed (its interval). Every row of
// each, 9's from its first, reaches the subscriber with seqs 1.. without a
// gap; 8's retained status says removed once its rows are out, and stays so
// after the stop; 10 is never said to be removed.
TEST_F(MqttReloadTest, StreamsFollowAReloadThatAddsRemovesAndChangesDevices) {
  broker_.start();
  MqttSubscriber subscriber(broker_.port(), {"smd/+/record", "smd/+/status"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  write_config({{7, 20}, {8, 20}, {10, 20}});
  HostProcess host(folder_, run_args());
  ASSERT_TRUE(eventually([&] {
    const auto got = received_seqs(subscriber);
    return got.count(8) != 0 && got.at(8).size() >= 5 && got.count(10) != 0;
  })) << host.err();

  write_config({{7, 20}, {9, 20}, {10, 30}});
  host.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return host.err().find("config") != std::string::npos &&
           host.err().find("reloaded") != std::string::npos;
  })) << host.err();
  ASSERT_TRUE(eventually([&] {
    const auto saved = saved_seqs(db());
    return saved.count(9) != 0 && saved.at(9).size() >= 10 && all_received(subscriber, db());
  })) << host.err();
  ASSERT_TRUE(eventually([&] {
    const auto statuses = payloads(subscriber, "smd/8/status");
    return !statuses.empty() && statuses.back()["status"].asString() == "removed";
  })) << host.err();
  // What the subscriber must have by the stop; rows of the last rounds
  // before it may wait in the history if the stop's bounded drain ran out.
  const auto saved = saved_seqs(db());
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.err();

  // Every saved row arrived, each device's seqs 1..n without a gap.
  const auto got = received_seqs(subscriber);
  for (std::uint32_t id : {7u, 8u, 9u, 10u}) {
    SCOPED_TRACE("device " + std::to_string(id));
    ASSERT_EQ(saved.count(id), 1u);
    ASSERT_EQ(got.count(id), 1u);
    for (std::int64_t seq : saved.at(id)) EXPECT_EQ(got.at(id).count(seq), 1u) << seq;
    EXPECT_EQ(*got.at(id).begin(), 1);
    EXPECT_EQ(*got.at(id).rbegin(), static_cast<std::int64_t>(got.at(id).size()));
  }
  // 8's removed status came after its last record (again, if rows of its
  // last rounds were committed after it went out once).
  const std::vector<ReceivedMessage> messages = subscriber.messages();
  std::size_t last_record_of_8 = 0, last_removed = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].topic == "smd/8/record") last_record_of_8 = i;
    if (messages[i].topic == "smd/8/status" &&
        parse(messages[i].payload)["status"].asString() == "removed") {
      last_removed = i;
    }
  }
  EXPECT_LT(last_record_of_8, last_removed) << host.err();
  for (const Json::Value& status : payloads(subscriber, "smd/10/status")) {
    EXPECT_NE(status["status"].asString(), "removed") << status;
  }
  EXPECT_FALSE(payloads(subscriber, "smd/9/status").empty());

  // What a consumer that comes later is told of each device.
  MqttSubscriber later(broker_.port(), {"smd/+/status"}, "later-subscriber");
  ASSERT_TRUE(eventually([&] { return later.count() >= 4; })) << host.err();
  std::map<std::string, Json::Value> retained;
  for (const ReceivedMessage& m : later.messages()) retained[m.topic] = parse(m.payload);
  const Json::Value& removed = retained["smd/8/status"];
  EXPECT_EQ(removed["type"].asString(), "status");
  EXPECT_EQ(removed["dataId"].asUInt(), 8u);
  EXPECT_EQ(removed["status"].asString(), "removed");
  EXPECT_EQ(removed["cause"].asString(), "removed from the config by a reload");
  EXPECT_TRUE(kClockTime.found_in(removed["time"].asString())) << removed;
  for (const char* topic : {"smd/7/status", "smd/9/status", "smd/10/status"}) {
    EXPECT_EQ(retained[topic]["status"].asString(), "offline") << topic << "\n" << host.err();
    EXPECT_EQ(retained[topic]["cause"].asString(), "smd-host stopped") << topic;
  }
}

// Every kind of payload has one time shape: the host's clock with
// milliseconds and the offset, a device's stamp with the offset.
TEST_F(MqttReloadTest, EveryPayloadKindHasOneTimeShape) {
  broker_.start();
  MqttSubscriber subscriber(broker_.port(), {"smd/#"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  Json::Value signals;
  signals["val_0500"]["high"] = 1000;
  write_config({{7, 10}}, signals);
  HostProcess host(folder_, run_args({"--rounds", "12"}));
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::string host_topic = "smd/host/gateway-1/status";
  ASSERT_TRUE(eventually([&] {
    const auto statuses = payloads(subscriber, host_topic);
    return !statuses.empty() && statuses.back()["status"].asString() == "offline";
  }));

  const std::vector<Json::Value> records = payloads(subscriber, "smd/7/record");
  const std::vector<Json::Value> statuses = payloads(subscriber, "smd/7/status");
  const std::vector<Json::Value> alarms = payloads(subscriber, "smd/7/alarm");
  const std::vector<Json::Value> hosts = payloads(subscriber, host_topic);
  ASSERT_FALSE(records.empty());
  ASSERT_FALSE(alarms.empty());
  ASSERT_GE(statuses.size(), 2u);  // online, then offline at the stop
  ASSERT_GE(hosts.size(), 2u);
  EXPECT_EQ(hosts.front()["status"].asString(), "online");
  EXPECT_EQ(hosts.back()["cause"].asString(), "stopped");
  const auto expect_shape = [](const Json::Value& line, const char* key, const TimeShape& shape) {
    EXPECT_TRUE(shape.found_in(line[key].asString())) << key << " of " << line;
  };
  for (const Json::Value& r : records) {
    expect_shape(r, "time", kStampTime);
    expect_shape(r, "receivedAt", kClockTime);
  }
  for (const Json::Value& s : statuses) expect_shape(s, "time", kClockTime);
  for (const Json::Value& a : alarms) expect_shape(a, "time", kStampTime);
  for (const Json::Value& h : hosts) expect_shape(h, "time", kClockTime);

  // receivedAt as the history keeps it and the records output writes it.
  std::set<std::string> written;
  const std::string lines = read_file(folder_.file("records.jsonl"));
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    const Json::Value v = parse(lines.substr(at, end - at));
    if (v["type"].asString() == "record") written.insert(v["receivedAt"].asString());
    at = end == std::string::npos ? lines.size() : end + 1;
  }
  for (const Json::Value& r : records) EXPECT_EQ(written.count(r["receivedAt"].asString()), 1u);
}

}  // namespace

#endif
