// The service monitor in process: what it sends to the notify socket across
// a reload, checked with a listener on an AF_UNIX datagram socket named in
// NOTIFY_SOCKET as systemd would; and the watchdog's judgement of bus
// progress from the round counters.
#include "service/service_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_controller.h"
#include "service/bus_progress.h"
#include "support/notify_listener.h"
#include "support/temp_folder.h"

namespace {

using smd::config::DeviceConfig;
using smd::poll::PolledDevice;
using smd::service::BusProgress;
using smd::service::WatchedBus;
using std::chrono::milliseconds;

// A reload hands the monitor the new buses: systemd sees RELOADING, then
// READY with the new set, and the devices watched before may go at once (a
// sanitizer build catches a look at them afterwards).
TEST(ServiceMonitorReload, TheNewBusesReplaceTheOldOnesBetweenReloadingAndReady) {
  TempFolder folder("smd-monitor");
  NotifyListener listener(folder.file("notify.sock"));
  ASSERT_TRUE(listener.bound());
  ::setenv("NOTIFY_SOCKET", folder.file("notify.sock").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "100000", 1);
  DeviceConfig config;
  auto before = std::make_unique<PolledDevice>();
  before->config = &config;
  PolledDevice kept, added;
  kept.config = added.config = &config;
  {
    smd::service::ServiceMonitor monitor(
        {{"TCP 127.0.0.1:502", {before.get(), &kept}, milliseconds(60000)}}, std::nullopt);
    monitor.ready();
    ASSERT_TRUE(eventually([&] { return listener.count("WATCHDOG=1") >= 2; }));
    monitor.reloading();
    monitor.reloaded({{"TCP 127.0.0.1:502", {&kept}, milliseconds(60000)},
                      {"TCP 127.0.0.1:503", {&added}, milliseconds(60000)}});
    before.reset();
    const std::size_t pings = listener.count("WATCHDOG=1");
    ASSERT_TRUE(eventually([&] { return listener.count("WATCHDOG=1") >= pings + 2; }));
    monitor.stopping();
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(eventually([&] { return listener.count("STOPPING=1") == 1; }));
  std::vector<std::string> order;
  for (const std::string& m : listener.messages()) {
    if (m.find("WATCHDOG=1") == std::string::npos) order.push_back(m);
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_NE(order[0].find("READY=1\nSTATUS=polling 2 devices on 1 bus: "), std::string::npos)
      << order[0];
  EXPECT_NE(order[1].find("RELOADING=1\nMONOTONIC_USEC="), std::string::npos) << order[1];
  EXPECT_NE(order[2].find("READY=1\nSTATUS=polling 2 devices on 2 buses: "), std::string::npos)
      << order[2];
  EXPECT_NE(order[3].find("STOPPING=1"), std::string::npos) << order[3];
}

// The status line `systemctl status` shows names the offline devices, the
// first five of them.
TEST(ServiceStatus, NamesTheOfflineDevicesTheFirstFiveOfThem) {
  std::vector<DeviceConfig> configs(8);
  std::vector<PolledDevice> devices(8);
  std::vector<const PolledDevice*> watched;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    configs[i].data_id = static_cast<std::uint32_t>(20 - i);
    devices[i].config = &configs[i];
    devices[i].controller = std::make_shared<smd::device::DeviceController>(configs[i]);
    watched.push_back(&devices[i]);
  }
  devices[0].controller->report_online();
  const std::vector<WatchedBus> one_offline = {
      {"TCP 127.0.0.1:502", {&devices[0], &devices[1]}, milliseconds(1000)}};
  EXPECT_EQ(smd::service::service_status(one_offline),
            "polling 2 devices on 1 bus: 1 online, 1 offline (device 19); 0 rounds completed, "
            "0 failed");
  const std::vector<WatchedBus> many = {{"TCP 127.0.0.1:502", watched, milliseconds(1000)}};
  EXPECT_EQ(smd::service::service_status(many),
            "polling 8 devices on 1 bus: 1 online, 7 offline (devices 13, 14, 15, 16, 17 and 2 "
            "more); 0 rounds completed, 0 failed");
}

// The watchdog's judgement itself, on a clock the test moves.
class BusProgressTest : public testing::Test {
 protected:
  BusProgressTest() {
    config_.poll_interval_ms = 1000;
    config_.offline_retry_ms = 10000;
    device_.config = &config_;
  }
  WatchedBus bus(milliseconds bound) { return {"TCP 127.0.0.1:502", {&device_}, bound}; }

  DeviceConfig config_;
  PolledDevice device_;
  BusProgress::Clock::time_point t0_ = BusProgress::Clock::now();
};

TEST_F(BusProgressTest, ABusWhoseCounterMovesIsNeverStalled) {
  BusProgress progress({bus(milliseconds(100))}, std::nullopt, t0_);
  for (int i = 1; i <= 10; ++i) {
    device_.stats.add_failed(smd::poll::FailureCause::timeout);
    EXPECT_TRUE(progress.stalled(t0_ + milliseconds(90 * i)).empty()) << i;
  }
}

TEST_F(BusProgressTest, ABusWhoseCounterStandsPastItsBoundIsNamed) {
  BusProgress progress({bus(milliseconds(100))}, std::nullopt, t0_);
  device_.stats.add_completed(milliseconds(1));
  EXPECT_TRUE(progress.stalled(t0_ + milliseconds(50)).empty());
  EXPECT_TRUE(progress.stalled(t0_ + milliseconds(150)).empty());  // 100 ms since it moved
  const std::vector<std::string> stuck = progress.stalled(t0_ + milliseconds(1200));
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_NE(stuck[0].find("TCP 127.0.0.1:502: no round finished for 1 s"), std::string::npos)
      << stuck[0];
}

TEST_F(BusProgressTest, ABusThatMadeItsRoundsHasFinishedNotStalled) {
  BusProgress progress({bus(milliseconds(100))}, 2, t0_);
  device_.stats.add_completed(milliseconds(1));
  device_.stats.add_completed(milliseconds(1));
  EXPECT_TRUE(progress.stalled(t0_ + std::chrono::hours(1)).empty());
}

TEST_F(BusProgressTest, TheBoundCoversTheLongestIntervalAndEveryDevicesWorstRound) {
  DeviceConfig slow = config_;
  slow.transport.timeout_ms = 2000;
  slow.transport.retries = 3;
  const milliseconds one = smd::service::bus_stall_bound({&config_});
  // Offline retries every 10 s: a healthy bus may be quiet that long.
  EXPECT_GT(one, milliseconds(config_.offline_retry_ms));
  // Each read of the slow device may take 4 attempts of 2 s.
  const milliseconds two = smd::service::bus_stall_bound({&config_, &slow});
  EXPECT_GE(two - one, milliseconds(4 * 2000 * smd::service::kReadsPerRoundBound));
  EXPECT_EQ(smd::service::bus_stall_bound({&config_}, 3) - smd::service::kStallSlack,
            3 * (one - smd::service::kStallSlack));
}

}  // namespace
