// The edge node against a real mosquitto, read by a primary host application
// of the test's own through the reference decoder.
#include "sparkplug/edge_node.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "store/history_writer.h"
#include "support/edge_node_config.h"
#include "support/history_rows.h"
#include "support/in_process_publisher.h"
#include "support/mqtt_broker.h"
#include "support/sparkplug_host_app.h"
#include "support/sparkplug_wire.h"
#include "support/tcp_proxy.h"
#include "support/temp_folder.h"

namespace smd::sparkplug {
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

// A row of device 7 whose val_0500 is `n`, so the DDATA tells which row it is.
void save_numbered(HistoryStore& store, std::uint16_t n) {
  std::vector<unsigned char> bytes = smd_test::record_bytes(7, n);
  const float value = n;
  std::memcpy(bytes.data() + qv520::kVal0500Offset, &value, sizeof value);
  ASSERT_TRUE(store.save(7, kQV520RecordType, smd_test::kSavedTime, bytes.data(), bytes.size()));
}

// The val_0500 of every DDATA of press-7, in arrival order.
std::vector<int> numbers_received(const std::vector<ReceivedMessage>& messages) {
  std::vector<int> numbers;
  for (const ReceivedMessage& m : messages) {
    if (m.topic != "spBv1.0/plant/DDATA/gw1/press-7") continue;
    const SparkplugWire payload = parse_sparkplug(m.payload);
    if (payload.metrics_size() > 0)
      numbers.push_back(static_cast<int>(payload.metrics(0).float_value()));
  }
  return numbers;
}

std::string bd_seq_of(const ReceivedMessage& message) {
  const SparkplugWire payload = parse_sparkplug(message.payload);
  const auto* metric = find_metric(payload, "bdSeq");
  return metric == nullptr ? "none" : std::to_string(metric->long_value());
}

std::string command(const std::string& metric_name) {
  SparkplugWire payload;
  payload.set_timestamp(1);
  auto* metric = payload.add_metrics();
  metric->set_name(metric_name);
  metric->set_datatype(11);  // Boolean
  metric->set_boolean_value(true);
  return payload.SerializeAsString();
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
  const auto started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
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
    // The payload's time is when it was sent.
    EXPECT_GE(std::stoll(ddata["timestamp"].asString()), started_ms);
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

// With the history writer, the confirmed seqs cost no commit of the node's
// own: they are handed to the writer and saved by its next commit, even when
// no row comes to go with them, and never ahead of what reached the broker.
TEST(EdgeNode, ConfirmedSeqsAreSavedByTheHistoryWritersNextCommit) {
  using namespace std::chrono_literals;
  EdgeNodeRig rig;
  HistoryWriterOptions writer_options;
  writer_options.publishing = true;
  writer_options.reserve_bytes = 0;
  writer_options.commit_interval = 1h;  // only a flush commits here
  auto writer = std::make_shared<HistoryWriter>(HistoryStore::open(rig.db), writer_options);
  std::mutex mutex;
  std::int64_t handed = 0;  // device 7's highest seq handed to the writer
  const auto progress = [&] {
    return select_text(rig.db, "SELECT data_id, acked_seq FROM sparkplug_progress");
  };
  {
    EdgeNode node(edge_node_config(rig.broker.port()), "1.2.3", quick_edge_node_options());
    node.start(rig.db, [&](const HistoryStore::AckedSeqs& confirmed) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [id, seq] : confirmed) {
          if (id == 7) handed = std::max(handed, seq);
        }
      }
      writer->save_sparkplug_progress(confirmed);
    });
    for (std::uint16_t n = 1; n <= 5; ++n) {
      const std::vector<unsigned char> bytes = smd_test::record_bytes(7, n);
      ASSERT_TRUE(
          writer->save(7, kQV520RecordType, smd_test::kSavedTime, bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(writer->flush(30s));
    node.record_committed(7);
    ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("DDATA") >= 5; }));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return handed == 5;
    }));
    // Handed over, not saved: the writer's commit is an hour away.
    EXPECT_EQ(progress(), (std::vector<std::vector<std::string>>{}));
    ASSERT_TRUE(writer->flush(30s));  // no row waits: the progress alone
    EXPECT_EQ(progress(), (std::vector<std::vector<std::string>>{{"7", "5"}}));
    node.stop();
  }
  writer->close(10s);
  EXPECT_EQ(progress(), (std::vector<std::vector<std::string>>{{"7", "5"}}));
  EXPECT_EQ(writer->counts().lost(), 0u);
}

// Each cut connection ends in the will, an NDEATH with the session's bdSeq;
// the next session takes the next bdSeq; and the rows sent unconfirmed when
// the connection went are sent again: none missing.
TEST(EdgeNode, CutConnectionsEndInTheWillAndLoseNoRow) {
  using namespace std::chrono_literals;
  EdgeNodeRig rig;
  TcpProxy proxy(rig.broker.port(), 0ms, 300ms);
  EdgeNodeOptions options = quick_edge_node_options();
  options.messages_per_barrier = 5;
  EdgeNode node(edge_node_config(proxy.port()), "1.2.3", options);
  node.start(rig.db);
  std::uint16_t saved = 0;
  // Rows keep coming while the link is cut three times.
  while (proxy.cuts() < 3 && saved < 3000) {
    save_numbered(*rig.store, ++saved);
    node.record_committed(7);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(proxy.cuts(), 3);
  ASSERT_TRUE(rig.app->wait_for([&] {
    const std::vector<int> got = numbers_received(rig.app->messages());
    return std::set<int>(got.begin(), got.end()).size() == saved;
  })) << "rows missing upward";
  node.stop();
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("NDEATH") >= 3; }));

  const std::vector<ReceivedMessage> births = rig.app->of_kind("NBIRTH");
  const std::vector<ReceivedMessage> deaths = rig.app->of_kind("NDEATH");
  ASSERT_GE(births.size(), 3u);
  for (std::size_t i = 0; i < births.size(); ++i) {
    EXPECT_EQ(bd_seq_of(births[i]), std::to_string(i)) << "session " << i;
  }
  // Each session's NDEATH (the will, or the stop's own) carries its bdSeq.
  std::set<std::string> death_seqs;
  for (const ReceivedMessage& death : deaths) {
    EXPECT_FALSE(death.retained);
    EXPECT_FALSE(parse_sparkplug(death.payload).has_seq());
    death_seqs.insert(bd_seq_of(death));
  }
  for (std::size_t i = 0; i + 1 < births.size(); ++i) {
    EXPECT_EQ(death_seqs.count(std::to_string(i)), 1u) << "no NDEATH for session " << i;
  }
}

// The next run goes on from the bdSeq the last one saved.
TEST(EdgeNode, BdSeqGoesOnAcrossRestarts) {
  EdgeNodeRig rig;
  for (int run = 0; run < 2; ++run) {
    EdgeNode node(edge_node_config(rig.broker.port()), "1.2.3", quick_edge_node_options());
    node.start(rig.db);
    ASSERT_TRUE(rig.app->wait_for(
        [&] { return rig.app->count_of("NBIRTH") == static_cast<std::size_t>(run + 1); }));
    node.stop();
  }
  const std::vector<ReceivedMessage> births = rig.app->of_kind("NBIRTH");
  ASSERT_EQ(births.size(), 2u);
  EXPECT_EQ(bd_seq_of(births[0]), "0");
  EXPECT_EQ(bd_seq_of(births[1]), "1");
}

// A rebirth request gives every birth again under the same bdSeq; other
// commands are counted, the first of each kind said once; a device offline
// has its DDEATH, back online its DBIRTH.
TEST(EdgeNode, CommandsAndDeviceStatesFollowTheSessionRules) {
  EdgeNodeRig rig;
  StderrCapture err(rig.folder.file("stderr.txt"));
  EdgeNode node(edge_node_config(rig.broker.port()), "1.2.3", quick_edge_node_options());
  node.start(rig.db);
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("DBIRTH") == 2; }));

  node.device_online(8, false);
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("DDEATH") == 1; }));
  EXPECT_EQ(rig.app->of_kind("DDEATH")[0].topic, "spBv1.0/plant/DDEATH/gw1/8");
  node.device_online(8, true);
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("DBIRTH") == 3; }));

  rig.app->publish("spBv1.0/plant/NCMD/gw1", command("Node Control/Rebirth"));
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("NBIRTH") == 2; }));
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("DBIRTH") == 5; }));
  const std::vector<ReceivedMessage> births = rig.app->of_kind("NBIRTH");
  EXPECT_EQ(parse_sparkplug(births[1].payload).seq(), 0u);
  EXPECT_EQ(bd_seq_of(births[1]), "0");

  for (int i = 0; i < 2; ++i)
    rig.app->publish("spBv1.0/plant/NCMD/gw1", command("Node Control/Reboot"));
  for (int i = 0; i < 2; ++i)
    rig.app->publish("spBv1.0/plant/DCMD/gw1/press-7", command("val_0500"));
  ASSERT_TRUE(rig.app->wait_for([&] { return node.stats().commands_refused == 4; }));
  node.stop();
  const std::string text = err.text();
  const auto count = [&text](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Node Control/Reboot"), 1u) << text;
  EXPECT_EQ(count("devices take no commands"), 1u) << text;
  EXPECT_EQ(node.stats().rebirths, 1u);
}

// With a primary host: no birth until it is online; an older STATE is
// ignored; its offline STATE ends the session (NDEATH), the next session (a
// new bdSeq) waits for it, and what it may have missed goes again, as
// historical.
TEST(EdgeNode, PrimaryHostStateGatesTheBirths) {
  EdgeNodeRig rig;
  for (std::uint16_t n = 1; n <= 3; ++n) save_numbered(*rig.store, n);
  HostConfig config = edge_node_config(rig.broker.port());
  config.sparkplug->primary_host_id = "scada";
  EdgeNode node(config, "1.2.3", quick_edge_node_options());
  node.start(rig.db);
  ASSERT_TRUE(rig.app->wait_for([&] { return node.stats().connected; }));
  EXPECT_EQ(rig.app->count_of("NBIRTH"), 0u);

  rig.app->announce_state("scada", true, 2000);
  ASSERT_TRUE(rig.app->wait_for([&] { return numbers_received(rig.app->messages()).size() == 3; }));
  EXPECT_EQ(bd_seq_of(rig.app->of_kind("NBIRTH").at(0)), "0");

  rig.app->announce_state("scada", false, 1000);  // older than the online one
  rig.app->announce_state("scada", false, 3000);
  ASSERT_TRUE(rig.app->wait_for([&] { return rig.app->count_of("NDEATH") >= 1; }));
  ASSERT_TRUE(rig.app->wait_for([&] { return node.stats().sessions == 2; }));
  // The node's own NDEATH (and the will too, should the DISCONNECT not get
  // out in time) of the first session.
  for (const ReceivedMessage& death : rig.app->of_kind("NDEATH")) {
    EXPECT_EQ(bd_seq_of(death), "0");
  }
  EXPECT_EQ(rig.app->count_of("NBIRTH"), 1u);

  rig.app->announce_state("scada", true, 4000);
  ASSERT_TRUE(rig.app->wait_for([&] { return numbers_received(rig.app->messages()).size() == 6; }));
  EXPECT_EQ(bd_seq_of(rig.app->of_kind("NBIRTH").at(1)), "1");
  EXPECT_EQ(numbers_received(rig.app->messages()), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  for (const ReceivedMessage& m : rig.app->of_kind("DDATA")) {
    EXPECT_TRUE(parse_sparkplug(m.payload).metrics(0).is_historical());
  }
  node.stop();
}

}  // namespace
}  // namespace smd::sparkplug
