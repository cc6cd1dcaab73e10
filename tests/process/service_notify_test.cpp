// smd-host run under a service manager: what it sends to the notify socket
// (READY, STATUS, WATCHDOG, STOPPING), checked with a listener on an
// AF_UNIX datagram socket named in NOTIFY_SOCKET as systemd would, and the
// same protocol as a real systemd reads it where the machine runs one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/notify_listener.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using std::chrono::milliseconds;

const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

// One simulator device polled every 50 ms.
std::string simulator_config() {
  HostConfig config;
  config.add(device(7, simulator(kRegisters), 50))["transport"]["timeoutMs"] = 200;
  return config.text();
}

// smd-host run with NOTIFY_SOCKET naming the test's listener.
class ServiceNotify : public testing::Test {
 protected:
  enum class Manager { none, notify, notify_and_watchdog };

  // The run of `config`, its records to a file; `manager` sets what a
  // service manager would: the socket, and a watchdog of 200 ms.
  std::unique_ptr<HostProcess> run(const std::string& config, Manager manager,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "--config", folder_.write("host.json", config),
                                     "--records", folder_.file("records.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string socket = folder_.file("notify.sock");
    ChildEnvironment environment = {{"NOTIFY_SOCKET", std::nullopt},
                                    {"WATCHDOG_USEC", std::nullopt},
                                    {"WATCHDOG_PID", std::nullopt}};
    if (manager != Manager::none) environment[0].second = socket;
    if (manager == Manager::notify_and_watchdog) environment[1].second = "200000";
    return std::make_unique<HostProcess>(folder_, args, environment);
  }
  std::string records() const { return read_file(folder_.file("records.jsonl")); }

  TempFolder folder_{"smd-notify"};
  NotifyListener listener_{folder_.file("notify.sock")};
};

TEST_F(ServiceNotify, ARunSendsReadyStatusWatchdogPingsAndStopping) {
  ASSERT_TRUE(listener_.bound());
  const std::unique_ptr<HostProcess> host = run(simulator_config(), Manager::notify_and_watchdog);
  ASSERT_TRUE(eventually([&] { return listener_.count("READY=1") == 1; })) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("WATCHDOG=1") >= 3; })) << host->err();
  const std::vector<std::string> first = listener_.messages();
  // Ready comes first, with a status line that says what is polled.
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0].find("READY=1"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("STATUS=polling 1 device on 1 bus: "), std::string::npos) << first[0];
  // The records are written by then: ready means the outputs are open.
  EXPECT_NE(records().find("\"type\":\"record\""), std::string::npos);

  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("STOPPING=1") == 1; }));
  EXPECT_EQ(listener_.count("READY=1"), 1u);
  // Nothing is pinged once stopping was said.
  const std::vector<std::string> last = listener_.messages();
  EXPECT_NE(last.back().find("STOPPING=1"), std::string::npos) << last.back();
  EXPECT_EQ(host->err().find("sd_notify"), std::string::npos) << host->err();
}

TEST_F(ServiceNotify, WithoutAWatchdogNoPingIsSent) {
  ASSERT_TRUE(listener_.bound());
  const std::unique_ptr<HostProcess> host =
      run(simulator_config(), Manager::notify, {"--rounds", "3"});
  EXPECT_EQ(host->wait(), 0) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("STOPPING=1") == 1; })) << host->err();
  EXPECT_EQ(listener_.count("READY=1"), 1u);
  EXPECT_EQ(listener_.count("WATCHDOG=1"), 0u);
}

TEST_F(ServiceNotify, OutsideAServiceManagerNothingIsSent) {
  ASSERT_TRUE(listener_.bound());
  const std::unique_ptr<HostProcess> host =
      run(simulator_config(), Manager::none, {"--rounds", "3"});
  EXPECT_EQ(host->wait(), 0) << host->err();
  EXPECT_NE(records().find("\"type\":\"record\""), std::string::npos);
  EXPECT_TRUE(listener_.messages().empty());
}

TEST_F(ServiceNotify, AStuckBusWithholdsTheWatchdogPing) {
  ASSERT_TRUE(listener_.bound());
  HostConfig config(SMD_TEST_PLUGIN_DIR "/stuck_device_plugin.so");
  Json::Value& stuck = config.add(device(4, simulator(kRegisters), 50));
  stuck.removeMember("setting");  // the stuck plug-in is given no setting
  stuck["offlineRetryMs"] = 50;
  stuck["transport"]["baud"] = 9600;
  stuck["transport"]["timeoutMs"] = 50;
  stuck["transport"]["retries"] = 0;
  const std::unique_ptr<HostProcess> host = run(config.text(), Manager::notify_and_watchdog);
  ASSERT_TRUE(eventually([&] { return listener_.count("READY=1") == 1; })) << host->err();
  ASSERT_TRUE(eventually([&] { return listener_.count("stuck bus") >= 1; })) << host->err();
  const std::size_t pings = listener_.count("WATCHDOG=1");
  // An absence takes a span to show, so this is a fixed one: no message
  // marks it, the monitor sends nothing while the bus is stuck. Half a
  // second is more than two ping intervals, and none came.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(listener_.count("WATCHDOG=1"), pings);
  EXPECT_NE(host->err().find("withholding the watchdog ping"), std::string::npos) << host->err();
  EXPECT_NE(host->err().find("no round finished for"), std::string::npos) << host->err();
}

// Under a real systemd (the machine runs one): the unit's notify protocol as
// systemd itself reads it.
TEST_F(ServiceNotify, UnderSystemdTheServiceBecomesActiveWithItsStatus) {
  if (::access("/run/systemd/system", F_OK) != 0 ||
      std::system("command -v systemd-run >/dev/null") != 0) {
    GTEST_SKIP() << "no running systemd on this machine";
  }
  const TempFolder& folder = folder_;
  const std::string unit = "smd-host-notify-test-" + std::to_string(::getpid());
  const std::string config = folder.write("host.json", simulator_config());
  const std::string start = "systemd-run --quiet --unit=" + unit +
                            " -p Type=notify -p WatchdogSec=10 " SMD_HOST_EXECUTABLE
                            " run --config " +
                            config + " --records /dev/null";
  ASSERT_EQ(std::system(start.c_str()), 0);
  const std::string status_file = folder.file("status.txt");
  const bool active = eventually([&] {
    if (std::system(
            ("systemctl show -p ActiveState -p StatusText " + unit + " >" + status_file).c_str()) !=
        0) {
      return false;
    }
    const std::string status = read_file(status_file);
    return status.find("ActiveState=active") != std::string::npos &&
           status.find("StatusText=polling 1 device") != std::string::npos;
  });
  EXPECT_EQ(std::system(("systemctl stop " + unit).c_str()), 0);
  EXPECT_TRUE(active) << read_file(status_file);
}

}  // namespace
