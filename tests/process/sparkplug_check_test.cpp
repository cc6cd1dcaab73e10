// `check` with publish.sparkplug: the edge node's broker gets a verdict line
// of its own, which says whether the primary host is online (its retained
// STATE), and a run without --history is refused as run refuses it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/sparkplug_host_app.h"

namespace {

// Each test writes a config that names one Sparkplug broker on a local port, runs `check` as a
// child process and looks for that broker's line in its output. Between the runs of the first test
// a host application publishes a new STATE, so each run meets a different answer on the same
// broker. The second test starts no broker. The broker's files have a folder apart from the config
// and the history.
class SparkplugCheckTest : public ::testing::Test {
 protected:
  std::string config(int port) const {
    const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
    host_config::HostConfig config;
    config.add(host_config::device(7, host_config::simulator(registers), 100));
    Json::Value& sparkplug = config.root()["publish"]["sparkplug"];
    sparkplug["host"] = "127.0.0.1";
    sparkplug["port"] = port;
    sparkplug["groupId"] = "plant";
    sparkplug["edgeNodeId"] = "gw1";
    sparkplug["primaryHostId"] = "scada";
    return config.write(folder_, "config.json");
  }
  HostRun check(int port, bool with_history = true) const {
    std::vector<std::string> args = {"check", "--no-trace", "--config", config(port)};
    if (with_history) {
      args.push_back("--history");
      args.push_back(folder_.file("history.db"));
    }
    return run_host(folder_, args);
  }
  // The verdict line of the Sparkplug broker.
  static std::string sparkplug_line(const HostRun& run, int port) {
    // The closing ": " keeps port 188 from matching a line for port 1883. It stays in the returned
    // text, so the tests can search for ": ok" or ": warning:" right behind the port.
    const std::string subject = "sparkplug broker 127.0.0.1:" + std::to_string(port) + ": ";
    const std::size_t at = run.out.find(subject);
    // An empty line contains none of the expected texts, so a missing verdict fails the caller's
    // check.
    if (at == std::string::npos) return "";
    // Without a newline the length is huge, and substr cuts it to the end of the output.
    return run.out.substr(at, run.out.find('\n', at) - at);
  }

  TempFolder folder_{"smd-sparkplug-check"};
  TempFolder broker_folder_{"smd-sparkplug-check-broker"};
};

TEST_F(SparkplugCheckTest, VerdictSaysWhetherThePrimaryHostIsOnline) {
  MosquittoBroker broker(broker_folder_.file(""));
  broker.start();
  // This run has to come before any STATE is announced, since a retained one would stay on the
  // broker.
  const HostRun no_state = check(broker.port());
  EXPECT_NE(sparkplug_line(no_state, broker.port())
                .find(": warning: resolves to 127.0.0.1, connects, logs in; primary host "
                      "\"scada\" has no retained STATE"),
            std::string::npos)
      << no_state.out << no_state.err;

  SparkplugHostApp app(broker.port());
  ASSERT_TRUE(app.wait_subscribed());
  app.announce_state("scada", true, 1000);
  // Getting the STATE back shows that the broker has handled it before the next check starts.
  ASSERT_TRUE(app.wait_for([&] { return app.messages().size() >= 1; }));
  const HostRun online = check(broker.port());
  EXPECT_NE(sparkplug_line(online, broker.port()).find(": ok (resolves to 127.0.0.1"),
            std::string::npos)
      << online.out;
  EXPECT_NE(sparkplug_line(online, broker.port()).find("primary host \"scada\" is online"),
            std::string::npos)
      << online.out;

  app.announce_state("scada", false, 2000);
  // The messages add up over the test, so the second STATE makes two.
  ASSERT_TRUE(app.wait_for([&] { return app.messages().size() >= 2; }));
  const HostRun offline = check(broker.port());
  EXPECT_NE(sparkplug_line(offline, broker.port()).find("primary host \"scada\" is offline"),
            std::string::npos)
      << offline.out;
}

TEST_F(SparkplugCheckTest, UnreachableBrokerWarnsAndNoHistoryIsRefused) {
  const int port = free_local_port();
  const HostRun away = check(port);
  EXPECT_NE(sparkplug_line(away, port).find(": warning: connection refused"), std::string::npos)
      << away.out;
  const HostRun no_history = check(port, false);
  EXPECT_NE(no_history.status, 0);
  EXPECT_NE(no_history.out.find("publish.sparkplug needs --history"), std::string::npos)
      << no_history.out;
}

}  // namespace
