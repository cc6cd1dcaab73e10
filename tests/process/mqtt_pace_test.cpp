// A backlog replayed after an outage, to a QoS 1 subscriber slower than the
// wire, through a mosquitto that queues only a few messages for it: at
// full speed the broker drops what does not fit, at a pace
// (publish.mqtt.maxRecordsPerSecond) under the subscriber's speed every
// record arrives.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_streams.h"
#include "support/qv520_round_image.h"

#ifdef SMD_HOST_EXECUTABLE

namespace {

using smd_test::all_received;
using smd_test::received_seqs;
using smd_test::saved_seqs;

// The broker holds one message in flight and ten queued per subscriber;
// the subscriber takes 10 ms a message (100 a second at best).
constexpr const char* kSmallQueue = "max_inflight_messages 1\nmax_queued_messages 10\n";
constexpr auto kSubscriberTakes = std::chrono::milliseconds(10);
constexpr std::size_t kBacklog = 100;
constexpr const char* kDropped = "Outgoing messages are being dropped";

struct PaceCase {
  const char* name;
  int per_second;  // 0: no pace
  bool whole;      // every record arrives; else the broker drops some
};
void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class MqttPaceTest : public ::testing::TestWithParam<PaceCase> {
 protected:
  MqttPaceTest() { folder_.write("registers.json", register_file()); }

  void write_config(int poll_ms, int per_second) const {
    host_config::HostConfig config(
        {host_config::device(7, host_config::simulator("registers.json"), poll_ms)});
    Json::Value& mqtt = config.root()["publish"]["mqtt"];
    mqtt["host"] = "127.0.0.1";
    mqtt["port"] = broker_.port();
    mqtt["clientId"] = "gateway-1";
    mqtt["keepAliveS"] = 5;
    if (per_second > 0) mqtt["maxRecordsPerSecond"] = per_second;
    config.write(folder_);
  }
  std::vector<std::string> run_args() const {
    return {"run", "--config", folder_.file("host.json"), "--history", db()};
  }
  std::string db() const { return folder_.file("history.db"); }
  std::string broker_log() const { return read_file(broker_folder_.file("mosquitto.log")); }
  std::int64_t acked() const { return smd_test::acked_seqs(db())[7]; }

  TempFolder folder_{"smd-mqtt-pace"};
  TempFolder broker_folder_{"smd-mqtt-pace-broker"};
  MosquittoBroker broker_{broker_folder_.file(""),
                          std::string("allow_anonymous true\n") + kSmallQueue};
};

TEST_P(MqttPaceTest, BacklogReachesASlowSubscriber) {
  const PaceCase& c = GetParam();
  // An outage: the broker is not there while the backlog is saved.
  write_config(10, c.per_second);
  {
    HostProcess host(folder_, run_args());
    ASSERT_TRUE(eventually([&] {
      const auto saved = saved_seqs(db());
      return saved.count(7) != 0 && saved.at(7).size() >= kBacklog;
    })) << host.err();
    host.signal(SIGTERM);
    host.wait();
  }
  broker_.start();
  MqttSubscriber subscriber(broker_.port(), {"smd/+/record"});
  ASSERT_TRUE(subscriber.wait_subscribed());
  subscriber.take_each_for(kSubscriberTakes);

  // The broker back: the backlog goes out, live records (one a second) with it.
  write_config(1000, c.per_second);
  HostProcess host(folder_, run_args());
  const std::int64_t newest = static_cast<std::int64_t>(saved_seqs(db()).at(7).size());
  if (c.whole) {
    ASSERT_TRUE(
        eventually([&] { return all_received(subscriber, db()); }, std::chrono::seconds(60)))
        << host.err() << broker_log();
    EXPECT_EQ(broker_log().find(kDropped), std::string::npos) << broker_log();
    const auto got = received_seqs(subscriber).at(7);
    EXPECT_EQ(*got.begin(), 1);
    EXPECT_EQ(*got.rbegin(), static_cast<std::int64_t>(got.size()));
  } else {
    // Everything acknowledged by the broker, yet not all of it delivered.
    ASSERT_TRUE(eventually([&] { return acked() >= newest; }, std::chrono::seconds(60)))
        << host.err();
    ASSERT_TRUE(eventually([&] { return broker_log().find(kDropped) != std::string::npos; }))
        << broker_log();
    EXPECT_LT(received_seqs(subscriber)[7].size(), static_cast<std::size_t>(newest));
  }
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttPaceTest,
                         ::testing::Values(PaceCase{"FullSpeedOverflowsTheQueue", 0, false},
                                           PaceCase{"PacedArrivesWhole", 40, true}));

}  // namespace

#endif
