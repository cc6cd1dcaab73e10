// Where `run` sends the devices' console text: with --device-log, a line a
// device writes with C stdio lands in the device log, with its time and
// device, and not on standard output or standard error.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/fault_plan.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/device_log_lines.h"
#include "support/host_config.h"
#include "support/host_process.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::tcp;

// `run --device-log`: the plug-in's "SPModbus get error" (written with puts,
// once per failed round) lands in the device log with its time and device,
// not on standard error; the repeats are counted.
TEST(ConsoleRouting, CStdioTextOfAFailedRoundGoesToTheDeviceLog) {
  TempFolder folder("console-routing");
  const smd::sim::RegisterImage image =
      smd::sim::RegisterImage::load(std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json");
  const auto slave = smd::sim::QV520Simulator::serve_tcp(image, 1, "127.0.0.1", 0);
  smd::sim::FaultPlan busy;
  // Every request answered "illegal data address": every round fails at once.
  busy.exception = 1.0;
  busy.exception_code = 2;
  slave->set_faults(busy);
  HostConfig config;
  Json::Value& entry = config.add(device(7, tcp("127.0.0.1", slave->tcp_port()), 5));
  entry.removeMember("setting");  // the device's own mode
  entry["transport"]["timeoutMs"] = 200;
  entry["offlineAfterFailures"] = 100;
  HostProcess host(folder, {"run", "--config", config.write(folder), "--rounds", "4",
                            "--device-log", folder.file("device.log")});
  EXPECT_EQ(host.wait(), 1) << host.err();  // no round completed
  slave->stop();
  EXPECT_EQ(host.err().find("SPModbus get error"), std::string::npos) << host.err();
  EXPECT_EQ(host.out().find("SPModbus get error"), std::string::npos) << host.out();
  const std::vector<std::string> log = lines_in(read_file(folder.file("device.log")));
  std::vector<std::string> errors;
  for (const std::string& line : log) {
    if (line.find("SPModbus get error") == std::string::npos) continue;
    EXPECT_TRUE(starts_with_clock_time(line)) << line;
    errors.push_back(line.substr(30));
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"device 7: SPModbus get error",
                                              "device 7: SPModbus get error (3 more times)"}))
      << read_file(folder.file("device.log"));
}

}  // namespace
