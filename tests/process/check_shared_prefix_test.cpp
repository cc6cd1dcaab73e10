// `check` against a broker where another host is online under the same
// topic prefix: the two would overwrite each other's retained device
// statuses, so the broker's verdict warns and names the other client id;
// the host itself (its own client id) is no other host.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/temp_folder.h"
#include "support/test_paths.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;

// Starts a broker and one running host with client id site-a, then runs `check` against the same
// broker as site-b, as site-b with --strict, and as site-a. The test subscribes before the host
// starts and waits for its online status, so the checks begin only once that host is known to be
// online. The fixture writes the configs, which differ in client id alone, and owns the broker and
// the folders.
class CheckSharedPrefixTest : public ::testing::Test {
 protected:
  std::string config(const std::string& name, const std::string& client_id) const {
    HostConfig config;
    config.add(
        device(7, simulator(test_paths::source_dir() + "/examples/qv520-registers.json"), 200));
    Json::Value& mqtt = config.root()["publish"]["mqtt"];
    mqtt["host"] = "127.0.0.1";
    mqtt["port"] = broker_.port();
    mqtt["clientId"] = client_id;
    return config.write(folder_, name);
  }

  TempFolder folder_{"smd-shared-prefix"};
  // Declared before broker_, which takes its path while being constructed and is destroyed first,
  // so the folder outlives the broker that works in it.
  TempFolder broker_folder_{"smd-shared-prefix-broker"};
  MosquittoBroker broker_{broker_folder_.file("")};
};

TEST_F(CheckSharedPrefixTest, AnotherHostOnlineUnderThePrefixIsAWarningNamingIt) {
  broker_.start();
  MqttSubscriber subscriber(broker_.port(), {"smd/host/+/status"});
  // Waiting for the subscription first means the status published at the host's start cannot slip
  // past unseen.
  ASSERT_TRUE(subscriber.wait_subscribed());
  HostProcess site_a(folder_, {"run", "--config", config("a.json", "site-a"), "--history",
                               folder_.file("a.db"), "--records", folder_.file("a.jsonl")});
  ASSERT_TRUE(eventually([&] {
    for (const ReceivedMessage& m : subscriber.messages()) {
      if (m.topic == "smd/host/site-a/status" &&
          m.payload.find("\"online\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << site_a.err();

  // The check gets a history of its own, b.db, so the only thing it shares with site-a is the
  // broker.
  const ChildRun other = run_child(folder_,
                                   host_command({"check", "--config", config("b.json", "site-b"),
                                                 "--history", folder_.file("b.db"), "--no-trace"}),
                                   "check-b");
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_NE(other.out.find(": warning: resolves to 127.0.0.1, connects, logs in; but another "
                           "host is online under topicPrefix \"smd\" (client id \"site-a\")"),
            std::string::npos)
      << other.out;
  // The same config and history again: --strict alone turns the warning's exit status 0 into 1.
  const ChildRun strict =
      run_child(folder_,
                host_command({"check", "--config", config("b.json", "site-b"), "--history",
                              folder_.file("b.db"), "--no-trace", "--strict"}),
                "check-strict");
  EXPECT_EQ(strict.status, 1) << strict.out << strict.err;

  // The running host's own check: its client id is not another host.
  const ChildRun same = run_child(folder_,
                                  host_command({"check", "--config", config("a2.json", "site-a"),
                                                "--history", folder_.file("a2.db"), "--no-trace"}),
                                  "check-a");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find(": ok (resolves to 127.0.0.1, connects, logs in)"), std::string::npos)
      << same.out;
  // a2.json is a different file with the same client id, so it is the id that tells the hosts
  // apart.
  EXPECT_EQ(same.out.find("another host"), std::string::npos) << same.out;
  site_a.signal(SIGTERM);
  EXPECT_EQ(site_a.wait(), 0) << site_a.err();
}

}  // namespace
