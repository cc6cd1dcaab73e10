// The publisher against brokers and links that misbehave: a broker that
// takes messages and never acknowledges them, one that sends a packet of
// 200 MB, a link cut every few dozen messages, one that acknowledges in
// bursts; and alarms that cannot all be delivered. The publisher runs in
// this process with its waits shortened, against peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "publish/mqtt_publisher.h"
#include "qv520/qv520_record_layout.h"
#include "store/history_store.h"
#include "support/fake_mqtt_broker.h"
#include "support/in_process_publisher.h"
#include "support/mqtt_broker.h"
#include "support/tcp_proxy.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using smd::publish::MqttPublisher;

class MqttFaultsTest : public ::testing::Test {
 protected:
  std::string db() const { return folder_.file("history.db"); }
  // `count` 91-byte records for each of devices 7 and 8.
  void save_records(int count) {
    if (!store_)
      store_ = smd::store::HistoryStore::open(db(), smd::store::HistoryStore::Sync::normal);
    unsigned char record[91] = {};
    for (int n = 0; n < count; ++n) {
      for (std::uint32_t id : {7u, 8u}) {
        record[0] = static_cast<unsigned char>(id);
        record[8] = static_cast<unsigned char>(n);
        store_->save(id, kQV520RecordType, "2026-12-18T09:30:01", record, sizeof record);
      }
    }
  }
  static std::string alarm_line(int n) {
    return "{\"type\":\"alarm\",\"dataId\":7,\"signal\":\"val_0500\",\"alarm\":\"raise\",\"n\":" +
           std::to_string(n) + "}";
  }

  TempFolder folder_{"smd-mqtt-faults"};
  std::unique_ptr<smd::store::HistoryStore> store_;
};

// A broker that answers CONNACK and pings but never a PUBACK: the host says
// so and connects again within the deadline, hands libmosquitto no more
// alarms than its bound, says when the backlog grows, and at the stop
// counts every alarm it could not deliver.
TEST_F(MqttFaultsTest, BrokerThatNeverAcknowledgesIsReportedAndBounded) {
  FakeMqttBroker broker(FakeMqttBroker::Mode::silent);
  save_records(300);
  MqttPublisher::Options options = quick_publisher_options();
  options.max_events_in_flight = 64;
  options.max_queued_alarms = 100;
  StderrCapture err(folder_.file("stderr.txt"));
  MqttPublisher publisher(publisher_config(broker.port()), options);
  publisher.start(db());
  ASSERT_TRUE(eventually([&] { return publisher.stats().connected; }, 10s)) << err.text();
  int posted = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < 50; ++i) publisher.device_alarm(7, alarm_line(posted++));
        save_records(20);
        publisher.record_committed(7);
        publisher.record_committed(8);
        return broker.connections() >= 3 &&
               err.text().find("the backlog grows") != std::string::npos;
      },
      20s))
      << err.text();
  publisher.stop();

  const std::string text = err.text();
  EXPECT_NE(text.find("mqtt broker 127.0.0.1:" + std::to_string(broker.port()) +
                      ": connection lost: no acknowledgement for 300 ms while"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(the broker takes messages but does not answer)"), std::string::npos);
  std::size_t alarms_handed = 0, records_handed = 0;
  for (const FakeMqttBroker::Publish& p : broker.publishes()) {
    if (p.dup) continue;  // sent again after a reconnection
    if (p.topic == "smd/7/alarm") ++alarms_handed;
    if (p.topic == "smd/7/record" || p.topic == "smd/8/record") ++records_handed;
  }
  EXPECT_LE(alarms_handed, options.max_events_in_flight)
      << "alarms beyond the bound went to the library";
  EXPECT_LE(records_handed, options.first_window) << "the window grew without acknowledgements";
  const smd::publish::PublishStats stats = publisher.stats();
  EXPECT_GT(stats.alarms_dropped, 0u);
  EXPECT_EQ(stats.alarms_dropped + stats.alarms_undelivered, static_cast<std::uint64_t>(posted))
      << "every alarm is delivered, dropped or counted as undelivered";
  EXPECT_NE(publisher.summary().find(std::to_string(posted) + " alarms dropped"), std::string::npos)
      << publisher.summary();
}

// Alarms that wait for a broker that is away when the run stops are counted
// and reported, not lost in silence.
TEST_F(MqttFaultsTest, AlarmsStillQueuedAtTheStopAreCounted) {
  save_records(1);
  StderrCapture err(folder_.file("stderr.txt"));
  MqttPublisher publisher(publisher_config(free_local_port()), quick_publisher_options());
  publisher.start(db());
  for (int n = 0; n < 1500; ++n) publisher.device_alarm(7, alarm_line(n));
  publisher.stop();
  const smd::publish::PublishStats stats = publisher.stats();
  EXPECT_EQ(stats.alarms_dropped, 500u);
  EXPECT_EQ(stats.alarms_undelivered, 1000u);
  EXPECT_NE(
      publisher.summary().find(", 1500 alarms dropped (1000 of them undelivered at the stop)"),
      std::string::npos)
      << publisher.summary();
  EXPECT_NE(err.text().find("mqtt: 1000 alarms not delivered at the stop (1000 waiting for the "
                            "broker, 0 not acknowledged by it)"),
            std::string::npos)
      << err.text();
}

// A broker that sends a PUBLISH of 200 MB nobody subscribed to is cut off
// after its first MB, before libmosquitto holds it in memory. (What the
// fake broker counts as pushed includes its own socket's send buffer.)
TEST_F(MqttFaultsTest, OversizedPacketFromTheBrokerIsCutOff) {
  FakeMqttBroker broker(FakeMqttBroker::Mode::oversize);
  save_records(1);
  MqttPublisher::Options options = quick_publisher_options();
  options.timing.first_retry = 60s;  // one connection only
  StderrCapture err(folder_.file("stderr.txt"));
  MqttPublisher publisher(publisher_config(broker.port()), options);
  publisher.start(db());
  ASSERT_TRUE(eventually([&] { return broker.cut_off_mid_packet(); }, 30s))
      << "pushed " << broker.bytes_pushed() << " bytes\n"
      << err.text();
  RecordProperty("bytes_pushed", std::to_string(broker.bytes_pushed()));
  EXPECT_LT(broker.bytes_pushed(), std::uint64_t{8} << 20);
  publisher.stop();
  EXPECT_NE(err.text().find("more than a publisher is ever sent (an oversized or unrequested "
                            "packet); the connection is dropped before it fills our memory"),
            std::string::npos)
      << err.text();
}

// A link cut again and again under a backlog: after each reconnection the
// records that were in flight go out again before any newer one, so each
// device's records first arrive in seq order, and every one arrives.
TEST_F(MqttFaultsTest, InFlightRecordsGoOutBeforeNewerOnesAfterAReconnection) {
  TempFolder broker_folder("smd-mqtt-faults-broker");
  MosquittoBroker broker(broker_folder.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  // Each connection cut 25 ms after it began to carry records: some are
  // acknowledged, some are in flight at the cut.
  TcpProxy proxy(broker.port(), 0ms, 25ms);
  save_records(2000);
  MqttPublisher publisher(publisher_config(proxy.port()), quick_publisher_options());
  publisher.start(db());
  const auto received = [&] {
    std::map<std::uint32_t, std::vector<std::int64_t>> first;
    std::set<std::pair<std::uint32_t, std::int64_t>> seen;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const ReceivedMessage& m : subscriber.messages()) {
      Json::Value v;
      reader->parse(m.payload.data(), m.payload.data() + m.payload.size(), &v, nullptr);
      const auto key = std::make_pair(v["dataId"].asUInt(), v["seq"].asInt64());
      if (seen.insert(key).second) first[key.first].push_back(key.second);
    }
    return first;
  };
  // Live records keep coming while the link is cut, as from polled devices.
  int live = 0;
  ASSERT_TRUE(eventually([&] {
    save_records(1);
    publisher.record_committed(7);
    publisher.record_committed(8);
    ++live;
    return proxy.cuts() >= 5;
  }));
  ASSERT_TRUE(eventually(
      [&] {
        const auto first = received();
        const std::size_t all = static_cast<std::size_t>(2000 + live);
        return first.count(7) && first.count(8) && first.at(7).size() == all &&
               first.at(8).size() == all;
      },
      60s))
      << proxy.cuts() << " cuts";
  publisher.stop();
  EXPECT_GE(proxy.cuts(), 5);
  for (const auto& [id, seqs] : received()) {
    for (std::size_t i = 1; i < seqs.size(); ++i) {
      ASSERT_LT(seqs[i - 1], seqs[i])
          << "device " << id << ": seq " << seqs[i] << " arrived first after seq " << seqs[i - 1];
    }
  }
}

// A broker that acknowledges in bursts, whenever the host pauses (a link
// with a long round trip): the
// bursts grow from the first window while the acknowledgements keep up,
// and stay within the largest window.
TEST_F(MqttFaultsTest, WindowGrowsWhileAcknowledgementsKeepUp) {
  // Pauses long against the time a round takes to send, so each doubling
  // shows as nearly twice the rate, on a loaded machine too.
  FakeMqttBroker broker(FakeMqttBroker::Mode::rounds, 200ms);
  save_records(2500);
  MqttPublisher::Options options = quick_publisher_options();
  options.ack_deadline = 10s;
  options.largest_window = 1024;
  MqttPublisher publisher(publisher_config(broker.port()), options);
  publisher.start(db());
  ASSERT_TRUE(eventually([&] { return publisher.stats().records_acknowledged >= 5000; }, 60s))
      << publisher.stats().records_acknowledged;
  publisher.stop();
  const std::vector<std::size_t> rounds = broker.rounds();
  ASSERT_FALSE(rounds.empty());
  const std::size_t largest = *std::max_element(rounds.begin(), rounds.end());
  EXPECT_GE(largest, 1024u) << "the window did not grow";
  EXPECT_LE(largest, 1024u + options.max_events_in_flight);
  EXPECT_EQ(broker.connections(), 1);
}

}  // namespace
