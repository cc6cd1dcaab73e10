// The edge node under the JSON publisher's limits, against a real mosquitto
// read by a host application of the test's own: the pace bounds the DDATA
// rate (measured on the node's own send times, so a loaded machine only
// makes it slower), a backlog the pace holds back names the setting, and
// rows beyond the outbox bound are skipped, counted and said.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv520/qv520_record_layout.h"
#include "sparkplug/edge_node.h"
#include "store/history_store.h"
#include "support/edge_node_config.h"
#include "support/fake_mqtt_broker.h"
#include "support/history_rows.h"
#include "support/in_process_publisher.h"
#include "support/mqtt_broker.h"
#include "support/sparkplug_host_app.h"
#include "support/sparkplug_wire.h"
#include "support/temp_folder.h"

namespace smd::sparkplug {
namespace {

using namespace std::chrono_literals;

// Rows of device 7 whose val_0500 is their number, from `saved` + 1 on.
void save_numbered(HistoryStore& store, int& saved, int count) {
  for (int n = 0; n < count; ++n) {
    std::vector<unsigned char> bytes =
        smd_test::record_bytes(7, static_cast<std::uint16_t>(++saved));
    const float value = static_cast<float>(saved);
    std::memcpy(bytes.data() + qv520::kVal0500Offset, &value, sizeof value);
    ASSERT_TRUE(store.save(7, kQV520RecordType, smd_test::kSavedTime, bytes.data(), bytes.size()));
  }
}

struct LimitsRig {
  TempFolder folder{"edge-node-limits"};
  MosquittoBroker broker{folder.path()};
  std::string db = folder.file("history.db");
  std::unique_ptr<HistoryStore> store;
  std::unique_ptr<SparkplugHostApp> app;
  int saved = 0;

  LimitsRig() {
    broker.start();
    store = HistoryStore::open(db, HistoryStore::Sync::normal);
    app = std::make_unique<SparkplugHostApp>(broker.port());
    EXPECT_TRUE(app->wait_subscribed());
  }

  void save(int count) { save_numbered(*store, saved, count); }
};

struct Ddata {
  int number = 0;
  std::uint64_t sent_ms = 0;  // the payload's timestamp: when the node sent it
};

std::vector<Ddata> ddata_of_press_7(const std::vector<ReceivedMessage>& messages) {
  std::vector<Ddata> found;
  for (const ReceivedMessage& m : messages) {
    if (m.topic != "spBv1.0/plant/DDATA/gw1/press-7") continue;
    const SparkplugWire payload = parse_sparkplug(m.payload);
    if (payload.metrics_size() == 0) continue;
    found.push_back(Ddata{static_cast<int>(payload.metrics(0).float_value()), payload.timestamp()});
  }
  return found;
}

TEST(EdgeNodeLimits, ThePaceBoundsTheDdataRateAndNamesItselfInTheBacklogReport) {
  LimitsRig rig;
  rig.save(200);
  StderrCapture err(rig.folder.file("stderr.txt"));
  constexpr std::uint32_t kPace = 50;
  constexpr std::uint32_t kBurst = kPace / 10;
  HostConfig config = edge_node_config(rig.broker.port());
  config.sparkplug->broker.max_records_per_second = kPace;
  EdgeNodeOptions options = quick_edge_node_options();
  // Small enough that a backlog of a few hundred rows counts as growing.
  options.first_window = 20;
  options.messages_per_barrier = 10;
  options.timing.backlog_report_every = 200ms;
  EdgeNode node(config, "1.2.3", options);
  node.start(rig.db);
  // The devices produce more than the pace lets out.
  ASSERT_TRUE(eventually([&] {
    rig.save(5);
    return err.text().find("by publish.sparkplug.maxRecordsPerSecond") != std::string::npos;
  })) << err.text();
  ASSERT_TRUE(
      rig.app->wait_for([&] { return ddata_of_press_7(rig.app->messages()).size() >= 60; }));
  node.stop();
  EXPECT_NE(err.text().find("at most 50 records/s by publish.sparkplug.maxRecordsPerSecond"),
            std::string::npos)
      << err.text();

  const std::vector<Ddata> got = ddata_of_press_7(rig.app->messages());
  ASSERT_GE(got.size(), 60u);
  // Oldest first, none left out.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].number, static_cast<int>(i) + 1);
  // By the node's own send times: no second holds more than a second's pace
  // and the first burst (one more for a token earned on the second's edge).
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto in_second =
        std::count_if(got.begin() + static_cast<std::ptrdiff_t>(i), got.end(),
                      [&](const Ddata& d) { return d.sent_ms < got[i].sent_ms + 1000; });
    ASSERT_LE(in_second, kPace + kBurst + 1) << "from DDATA " << got[i].number;
  }
  // And all of them took at least as long as the pace lets them out.
  const double span_s = static_cast<double>(got.back().sent_ms - got.front().sent_ms) / 1000.0;
  EXPECT_GE(span_s, static_cast<double>(got.size() - kBurst - 1) / kPace - 0.05)
      << got.size() << " DDATA";
}

TEST(EdgeNodeLimits, RowsBeyondTheOutboxBoundAreSkippedCountedAndSaid) {
  LimitsRig rig;
  rig.save(120);
  StderrCapture err(rig.folder.file("stderr.txt"));
  HostConfig config = edge_node_config(rig.broker.port());
  config.sparkplug->broker.outbox_max_records = 50;
  EdgeNode node(config, "1.2.3", quick_edge_node_options());
  node.start(rig.db);
  ASSERT_TRUE(rig.app->wait_for([&] {
    const std::vector<Ddata> got = ddata_of_press_7(rig.app->messages());
    return !got.empty() && got.back().number == 120;
  }));
  node.stop();
  // The newest 50 only, oldest first.
  const std::vector<Ddata> got = ddata_of_press_7(rig.app->messages());
  ASSERT_EQ(got.size(), 50u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].number, static_cast<int>(i) + 71);
  EXPECT_EQ(node.stats().records_dropped, 70u);
  EXPECT_NE(node.summary().find(", 70 skipped by the outbox bounds"), std::string::npos)
      << node.summary();
  EXPECT_NE(err.text().find("(publish.sparkplug.outbox.maxRecords)"), std::string::npos)
      << err.text();
}

// A broker that takes every message and acknowledges none: the node writes
// its window's DDATA under their barriers and no more, until the barrier
// deadline makes the connection anew; the next one, its window halved but
// never below the first, sends the same rows again.
TEST(EdgeNodeLimits, TheWindowBoundsTheDdataOutWithoutAnAcknowledgedBarrier) {
  TempFolder folder("edge-node-window");
  const std::string db = folder.file("history.db");
  auto store = HistoryStore::open(db, HistoryStore::Sync::normal);
  int saved = 0;
  save_numbered(*store, saved, 100);
  FakeMqttBroker broker(FakeMqttBroker::Mode::silent);
  StderrCapture err(folder.file("stderr.txt"));
  EdgeNodeOptions options = quick_edge_node_options();
  options.first_window = 20;
  options.messages_per_barrier = 10;
  options.barrier_deadline = 1000ms;
  EdgeNode node(edge_node_config(broker.port()), "1.2.3", options);
  node.start(db);
  const auto births = [&] {
    std::size_t n = 0;
    for (const auto& p : broker.publishes()) n += p.topic == "spBv1.0/plant/NBIRTH/gw1" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return births() >= 3; })) << err.text();
  node.stop();
  // Per session (from one NBIRTH to the next): DDATA and barriers.
  std::vector<std::pair<int, int>> sessions;
  for (const auto& p : broker.publishes()) {
    if (p.topic == "spBv1.0/plant/NBIRTH/gw1") sessions.emplace_back(0, 0);
    if (sessions.empty()) continue;
    if (p.topic.find("/DDATA/") != std::string::npos) ++sessions.back().first;
    // libmosquitto sends the last session's barriers again (DUP): not this one's.
    if (p.topic == "smd/sparkplug-barrier/plant/gw1" && !p.dup) ++sessions.back().second;
  }
  ASSERT_GE(sessions.size(), 3u);
  for (std::size_t i = 0; i + 1 < sessions.size(); ++i) {
    EXPECT_EQ(sessions[i], std::make_pair(20, 2)) << "session " << i;
  }
  EXPECT_NE(err.text().find("the broker acknowledged nothing for 1 s"), std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace smd::sparkplug
