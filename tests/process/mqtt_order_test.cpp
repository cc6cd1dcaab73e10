// The order a subscriber sees records in when the link to the broker is cut
// again and again: smd-host run as a user runs it, publishing at QoS 1 to a
// real mosquitto broker through a proxy that cuts each connection soon after
// it begins to carry records, on one CPU as on a small gateway.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/tcp_proxy.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

using FirstArrivals = std::map<std::uint32_t, std::vector<std::int64_t>>;

// Each device's seqs in the order of their first arrival: a repeat (QoS 1
// delivers at least once) says nothing about the order.
FirstArrivals first_arrivals(const std::vector<ReceivedMessage>& messages) {
  FirstArrivals first;
  std::set<std::pair<std::uint32_t, std::int64_t>> seen;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const ReceivedMessage& m : messages) {
    Json::Value v;
    if (!reader->parse(m.payload.data(), m.payload.data() + m.payload.size(), &v, nullptr)) {
      ADD_FAILURE() << m.topic << ": not JSON: " << m.payload;
      continue;
    }
    const auto key = std::make_pair(v["dataId"].asUInt(), v["seq"].asInt64());
    if (seen.insert(key).second) first[key.first].push_back(key.second);
  }
  return first;
}

// Every seq from each device's first up to its newest one has arrived: what
// was in flight at the cuts has come again.
bool without_gaps(const FirstArrivals& first) {
  for (const auto& [id, seqs] : first) {
    const std::set<std::int64_t> got(seqs.begin(), seqs.end());
    if (static_cast<std::int64_t>(got.size()) != *got.rbegin() - *got.begin() + 1) return false;
  }
  return true;
}

// A gateway with one core: the host's threads take turns on one CPU, so a
// thread woken by another may run before the one that woke it goes on.
void on_one_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(125);
}

// The README's promise for a reconnection: what was in flight goes out again
// before anything newer. Four devices polled every 10 ms give the publisher
// about as much as it sends between cuts, so each cut finds a few records in
// flight (the proxy holds every chunk back 5 ms) and room in the window, and
// the second until the host's first retry leaves newer rows waiting. On one
// CPU, whichever of the host's threads is woken at the reconnection runs at
// once, so an order that only holds when one thread wins a race shows.
TEST(MqttOrderTest, InFlightRecordsArriveBeforeNewerOnesAfterEachReconnection) {
  TempFolder folder("smd-mqtt-order");
  TempFolder broker_folder("smd-mqtt-order-broker");
  MosquittoBroker broker(broker_folder.file(""));
  broker.start();
  MqttSubscriber subscriber(broker.port(), {"smd/+/record"}, "order-subscriber");
  ASSERT_TRUE(subscriber.wait_subscribed());
  TcpProxy proxy(broker.port(), 5ms, 150ms);

  const std::vector<int> ids = {7, 8, 9, 10};
  const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
  host_config::HostConfig config;
  for (int id : ids) config.add(host_config::device(id, host_config::simulator(registers), 10));
  Json::Value& mqtt = config.root()["publish"]["mqtt"];
  mqtt["host"] = "127.0.0.1";
  mqtt["port"] = proxy.port();
  mqtt["clientId"] = "gateway-order";
  mqtt["qos"] = 1;
  mqtt["keepAliveS"] = 5;
  HostProcess host(folder,
                   {"run", "--config", config.write(folder), "--history", folder.file("history.db"),
                    "--records", folder.file("records.jsonl")},
                   on_one_cpu);

  // About a second a cut: the connection's 150 ms and the host's first retry.
  constexpr int kCuts = 6;
  ASSERT_TRUE(eventually([&] { return proxy.cuts() >= kCuts; }, 20s))
      << proxy.cuts() << " cuts; smd-host said: " << host.err();
  EXPECT_TRUE(eventually([&] { return without_gaps(first_arrivals(subscriber.messages())); }, 10s))
      << proxy.cuts() << " cuts";
  EXPECT_EQ(host.stop(), 0) << host.err();

  const FirstArrivals first = first_arrivals(subscriber.messages());
  ASSERT_EQ(first.size(), ids.size());
  for (const auto& [id, seqs] : first) {
    for (std::size_t i = 1; i < seqs.size(); ++i) {
      ASSERT_LT(seqs[i - 1], seqs[i])
          << "device " << id << ": seq " << seqs[i] << " arrived first after seq " << seqs[i - 1]
          << ", with " << proxy.cuts() << " cuts";
    }
  }
}

}  // namespace
