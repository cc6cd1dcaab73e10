// smd-host run as a Sparkplug B edge node against a real mosquitto, read by
// a host application of the test's own: a kill -9 and an orderly stop lose
// no saved row upward, the bdSeq goes on across them, a reload gives the
// births and deaths of the devices it adds and removes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/metrics_listener.h"
#include "support/mqtt_broker.h"
#include "support/sparkplug_host_app.h"
#include "support/sparkplug_wire.h"

namespace {

using smd_test::select_text;

// Host processes are killed, stopped, reloaded and scraped here, and what they did is read from
// two sides: the messages a subscribed host application received and the rows in the history
// database. The fixture has the broker and the application ready before a test starts its host, so
// the first births are seen. Every config call rewrites the same file, which a running host reads
// again on SIGHUP, and the database outlives a process, so a second run goes on from the first. A
// message without a bdSeq metric reads as "none", which fails a comparison without touching a null
// pointer.
std::string bd_seq_of(const ReceivedMessage& message) {
  const SparkplugWire payload = parse_sparkplug(message.payload);
  const auto* metric = find_metric(payload, "bdSeq");
  return metric == nullptr ? "none" : std::to_string(metric->long_value());
}

// No row, no column and an empty cell all read as 0, because stoll would throw on an empty text.
std::int64_t integer(const std::string& db, const std::string& sql) {
  const auto rows = select_text(db, sql);
  return rows.empty() || rows[0].empty() || rows[0][0].empty() ? 0 : std::stoll(rows[0][0]);
}

class SparkplugRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.start();
    app_ = std::make_unique<SparkplugHostApp>(broker_.port());
    // A fatal failure in SetUp keeps the test body from running, so no host starts without a
    // listener.
    ASSERT_TRUE(app_->wait_subscribed());
  }
  // Simulated devices `ids`, 7 named "press-7", every 20 ms.
  std::string config(const std::vector<int>& ids, const std::string& group = "plant",
                     int device_7_poll_ms = 20) const {
    const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
    host_config::HostConfig config;
    for (int id : ids) {
      // Only device 7 takes the given interval. A reload with 30 instead of 20 thus changes 7 and
      // leaves the settings of the other devices alone.
      Json::Value& device = config.add(host_config::device(id, host_config::simulator(registers),
                                                           id == 7 ? device_7_poll_ms : 20));
      device["transport"]["timeoutMs"] = 2000;
      // The name takes the place of the id in the topics: 7 publishes under "press-7", while 8,
      // without a name, publishes under "8".
      if (id == 7) device["name"] = "press-7";
    }
    Json::Value& sparkplug = config.root()["publish"]["sparkplug"];
    sparkplug["host"] = "127.0.0.1";
    sparkplug["port"] = broker_.port();
    sparkplug["clientId"] = "edge-gw1";
    sparkplug["keepAliveS"] = 5;
    sparkplug["groupId"] = group;
    sparkplug["edgeNodeId"] = "gw1";
    return config.write(folder_, "config.json");
  }
  std::vector<std::string> run_args(const std::string& config_path) const {
    return {"run",
            "--config",
            config_path,
            "--history",
            db(),
            "--records",
            folder_.file("records.jsonl")};
  }
  std::string db() const { return folder_.file("history.db"); }
  // The whole topic is compared, group included, and the count runs over the whole test, not over
  // one host process.
  std::size_t data_of(const std::string& device) const {
    std::size_t n = 0;
    for (const ReceivedMessage& m : app_->of_kind("DDATA")) {
      if (m.topic == "spBv1.0/plant/DDATA/gw1/" + device) ++n;
    }
    return n;
  }

  TempFolder folder_{"smd-sparkplug"};
  TempFolder broker_folder_{"smd-sparkplug-broker"};
  // The broker needs its folder first, so the order of these members matters. They are destroyed
  // in reverse: the application goes before the broker, and the broker before its folder.
  MosquittoBroker broker_{broker_folder_.file("")};
  std::unique_ptr<SparkplugHostApp> app_;
};

TEST_F(SparkplugRunTest, KillAndStopLoseNoSavedRowAndBdSeqGoesOn) {
  const std::string cfg = config({7, 8});
  {
    TempFolder run_folder("smd-sparkplug-run1");
    HostProcess host(run_folder, run_args(cfg));
    ASSERT_TRUE(eventually([&] { return data_of("press-7") >= 20; })) << host.err();
    // SIGKILL cannot be caught, so the host has no chance to publish a death of its own.
    host.signal(SIGKILL);
    EXPECT_EQ(host.wait(), -1);
  }
  // The kill closed the socket: the broker sent the will, with the bdSeq.
  ASSERT_TRUE(eventually([&] { return app_->count_of("NDEATH") == 1; }));
  EXPECT_EQ(bd_seq_of(app_->of_kind("NDEATH")[0]), "0");
  EXPECT_FALSE(app_->of_kind("NDEATH")[0].retained);
  {
    TempFolder run_folder("smd-sparkplug-run2");
    HostProcess host(run_folder, run_args(cfg));
    // The first run's messages are still counted, so without this base its 20 would end the wait
    // at once.
    const std::size_t before = data_of("press-7");
    ASSERT_TRUE(eventually([&] { return data_of("press-7") >= before + 20; })) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }
  // An orderly stop gives an NDEATH too. It may reach the application after the process has ended,
  // hence the wait.
  ASSERT_TRUE(eventually([&] { return app_->count_of("NDEATH") == 2; }));
  const std::vector<ReceivedMessage> births = app_->of_kind("NBIRTH");
  ASSERT_EQ(births.size(), 2u);
  EXPECT_EQ(bd_seq_of(births[0]), "0");
  // Each session's birth and death share one number: 0 for the killed run, 1 for the stopped one.
  EXPECT_EQ(bd_seq_of(births[1]), "1");
  EXPECT_EQ(bd_seq_of(app_->of_kind("NDEATH")[1]), "1");
  // Everything saved reached the broker, as the node's progress says, and
  // the host application got at least one DDATA per saved row (repeats
  // after the kill allowed, gaps not).
  for (const auto& [id, name] : std::map<int, std::string>{{7, "press-7"}, {8, "8"}}) {
    // The newest seq serves as the number of rows the device saved. With a newest seq of 45, the
    // progress must stand at 45 and at least 45 DDATA must have come.
    const std::int64_t newest =
        integer(db(), "SELECT max(seq) FROM records WHERE data_id = " + std::to_string(id));
    EXPECT_EQ(integer(db(), "SELECT acked_seq FROM sparkplug_progress WHERE data_id = " +
                                std::to_string(id)),
              newest);
    EXPECT_GE(data_of(name), static_cast<std::size_t>(newest)) << name;
  }
  // The sessions used 0 and 1, so 2 is kept for the next one.
  EXPECT_EQ(integer(db(), "SELECT next_bd_seq FROM sparkplug_node"), 2);
}

TEST_F(SparkplugRunTest, ReloadGivesBirthsAndDeathsOfTheDevicesItChanges) {
  TempFolder run_folder("smd-sparkplug-reload");
  HostProcess host(run_folder, run_args(config({7, 8})));
  ASSERT_TRUE(eventually([&] { return data_of("8") >= 5 && data_of("press-7") >= 5; }))
      << host.err();
  // 8 removed, 9 added, 7 changed (set up anew).
  config({7, 9}, "plant", 30);
  host.signal(SIGHUP);
  // Data from 9 can only come after the reload, so the topics are copied once it has taken effect.
  ASSERT_TRUE(eventually([&] { return data_of("9") >= 5; })) << host.err();
  std::vector<std::string> topics;
  for (const ReceivedMessage& m : app_->messages()) topics.push_back(m.topic);
  // Gives the index of the first message on a topic, or the size of the list when there is none.
  // "Less than end" therefore means the topic was seen.
  const auto at = [&](const std::string& topic) {
    return std::find(topics.begin(), topics.end(), topic) - topics.begin();
  };
  const auto end = static_cast<long>(topics.size());
  EXPECT_LT(at("spBv1.0/plant/DDEATH/gw1/8"), end);
  // A missing DBIRTH fails here as well: its index would be the end of the list, which is not
  // before the DDATA already seen.
  EXPECT_LT(at("spBv1.0/plant/DBIRTH/gw1/9"), at("spBv1.0/plant/DDATA/gw1/9"));
  const auto press_death = at("spBv1.0/plant/DDEATH/gw1/press-7");
  ASSERT_LT(press_death, end);
  // The search starts at the death because 7 also had a DBIRTH when the host started, and that one
  // must not count.
  EXPECT_NE(
      std::find(topics.begin() + press_death, topics.end(), "spBv1.0/plant/DBIRTH/gw1/press-7"),
      topics.end())
      << "no DBIRTH after the changed device's DDEATH";

  // The node's own settings stay as they started.
  config({7, 9}, "other-plant");
  host.signal(SIGHUP);
  // The host reports the changed group on stderr, which shows the reload was read before the stop
  // and the topics are judged.
  ASSERT_TRUE(eventually([&] {
    return host.err().find("\"publish\" changed") != std::string::npos;
  })) << host.err();
  EXPECT_EQ(host.stop(), 0) << host.err();
  for (const ReceivedMessage& m : app_->messages()) {
    // With position 0, rfind tests only the start of the topic, so this is a prefix check over
    // both reloads.
    EXPECT_EQ(m.topic.rfind("spBv1.0/plant/", 0), 0u) << m.topic;
  }
}

// /metrics says what the node did, in a text promtool accepts.
TEST_F(SparkplugRunTest, MetricsFollowTheNode) {
  TempFolder run_folder("smd-sparkplug-metrics");
  std::vector<std::string> args = run_args(config({7}));
  // Port 0 lets the system pick a free port, and served_port finds the chosen one in the host's
  // stderr.
  args.insert(args.end(), {"--metrics", "127.0.0.1:0"});
  HostProcess host(run_folder, args);
  ASSERT_TRUE(eventually([&] { return data_of("press-7") >= 5 && served_port(host.err()); }))
      << host.err();
  httplib::Client client("127.0.0.1", *served_port(host.err()));
  client.set_read_timeout(10, 0);
  std::string text;
  // All conditions must hold in one and the same scrape, and `text` keeps that scrape for the
  // checks below. The newlines around each sample pin the whole line, so a value of 1 does not
  // match 10.
  ASSERT_TRUE(eventually([&] {
    const httplib::Result result = client.Get("/metrics");
    if (!result) return false;
    text = result->body;
    return text.find("\nsmd_sparkplug_connected 1\n") != std::string::npos &&
           text.find("\nsmd_sparkplug_born 1\n") != std::string::npos &&
           text.find("\nsmd_sparkplug_ddata_confirmed_total 0\n") == std::string::npos;
  })) << text;
  EXPECT_NE(text.find("\nsmd_sparkplug_sessions_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nsmd_sparkplug_dropped_records_total 0\n"), std::string::npos) << text;
  // The status page's source says the same, named as the config names it.
  const httplib::Result status = client.Get("/api/v1/status");
  ASSERT_TRUE(status);
  Json::Value parsed;
  std::string errors;
  std::istringstream in(status->body);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errors)) << errors;
  const Json::Value& node = parsed["sparkplug"];
  EXPECT_EQ(node["groupId"].asString(), "plant") << status->body;
  EXPECT_TRUE(node["connected"].asBool()) << status->body;
  EXPECT_TRUE(node["born"].asBool()) << status->body;
  // The status is a later request than the scrape and the device is still polled, so only a lower
  // bound can be checked.
  EXPECT_GE(node["sent"].asUInt64(), 5u) << status->body;
  EXPECT_EQ(node["dropped"].asUInt64(), 0u) << status->body;
  EXPECT_TRUE(parsed["mqtt"].isNull()) << status->body;
  const std::string input = run_folder.write("scrape.txt", text);
  const std::string report = run_folder.file("promtool.txt");
  const int raw =
      std::system(("promtool check metrics < '" + input + "' > '" + report + "' 2>&1").c_str());
  // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as 256.
  // A shell that finds no promtool exits with 127, which fails the test too.
  EXPECT_EQ(WEXITSTATUS(raw), 0) << read_file(report);
  EXPECT_EQ(host.stop(), 0) << host.err();
}

TEST_F(SparkplugRunTest, RunWithoutHistoryIsRefused) {
  TempFolder run_folder("smd-sparkplug-nohistory");
  // One round bounds the run, so the wait would still end if the host were to start polling.
  HostProcess host(run_folder, {"run", "--config", config({7}), "--rounds", "1"});
  EXPECT_NE(host.wait(), 0);
  EXPECT_NE(host.err().find("publish.sparkplug needs --history"), std::string::npos) << host.err();
}

}  // namespace
