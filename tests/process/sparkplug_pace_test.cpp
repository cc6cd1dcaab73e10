// smd-host run as a Sparkplug B edge node with publish.sparkplug.
// maxRecordsPerSecond: two devices save more rows than the pace lets out,
// and the node's DDATA, by the send times in their payloads, keep to it.
// The rate itself is the pace's (tested with times given to it); this is
// the setting reaching the node, shared by the devices.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/sparkplug_host_app.h"
#include "support/sparkplug_wire.h"

namespace {

constexpr int kPace = 20;
constexpr int kBurst = 2;  // a tenth of a second's worth

TEST(SparkplugPace, TheConfiguredPaceBoundsTheDdataOfARun) {
  TempFolder folder("smd-sparkplug-pace");
  TempFolder broker_folder("smd-sparkplug-pace-broker");
  MosquittoBroker broker(broker_folder.file(""));
  broker.start();
  SparkplugHostApp app(broker.port());
  ASSERT_TRUE(app.wait_subscribed());
  const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
  host_config::HostConfig config;
  // 100 rows a second together, five times the pace.
  for (int id : {7, 8}) config.add(host_config::device(id, host_config::simulator(registers), 20));
  Json::Value& sparkplug = config.root()["publish"]["sparkplug"];
  sparkplug["host"] = "127.0.0.1";
  sparkplug["port"] = broker.port();
  sparkplug["clientId"] = "edge-gw1";
  sparkplug["keepAliveS"] = 5;
  sparkplug["groupId"] = "plant";
  sparkplug["edgeNodeId"] = "gw1";
  sparkplug["maxRecordsPerSecond"] = kPace;
  const std::string config_path = config.write(folder, "config.json");

  TempFolder run_folder("smd-sparkplug-pace-run");
  HostProcess host(run_folder,
                   {"run", "--config", config_path, "--history", folder.file("history.db")});
  ASSERT_TRUE(eventually([&] { return app.count_of("DDATA") >= 3 * kPace; })) << host.err();
  EXPECT_EQ(host.stop(), 0) << host.err();

  std::vector<std::uint64_t> sent_ms;
  std::map<std::string, int> per_device;
  for (const ReceivedMessage& m : app.of_kind("DDATA")) {
    sent_ms.push_back(parse_sparkplug(m.payload).timestamp());
    ++per_device[m.topic];
  }
  // The pace is shared: both devices' rows go, neither takes it all.
  for (const char* device : {"7", "8"}) {
    EXPECT_GE(per_device[std::string("spBv1.0/plant/DDATA/gw1/") + device], kPace / 2) << device;
  }
  std::sort(sent_ms.begin(), sent_ms.end());
  ASSERT_GE(sent_ms.size(), static_cast<std::size_t>(3 * kPace));
  // No second of the node's own clock holds more than a second's pace and
  // the first burst (one more for a token earned on the second's edge).
  for (auto from = sent_ms.begin(); from != sent_ms.end(); ++from) {
    const auto until = std::lower_bound(from, sent_ms.end(), *from + 1000);
    ASSERT_LE(until - from, kPace + kBurst + 1) << "from " << *from << " ms";
  }
}

}  // namespace
