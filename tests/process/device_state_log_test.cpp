// What the journal hears of a device, as smd-host runs: its going offline
// (a warning, with the cause) and its return (a notice, with how long it
// was away), each once; its failed rounds said when they start, not each
// round; its console text counted, not written every round; and nothing of
// that text below --log-level info.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/posix_regex.h"

#ifdef SMD_HOST_EXECUTABLE

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using host_config::tcp;

const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

std::size_t lines_matching(const std::string& text, const std::string& pattern) {
  const PosixRegex wanted(pattern);
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (wanted.found_in(line)) ++count;
  }
  return count;
}

TEST(DeviceStateLog, OfflineIsAWarningOnceAndTheReturnANoticeWithTheTimeAway) {
  TempFolder folder("smd-state-log");
  ChildProcess simulator(
      folder, host_command({"simulate", "--registers", kRegisters, "--tcp", ":0"}), "simulator");
  const std::string line = simulator.next_err_line();
  const auto at = line.find("tcp 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const int port = std::atoi(line.c_str() + at + 14);

  HostConfig config;
  Json::Value& d = config.add(device(7, tcp("127.0.0.1", port), 20));
  // Long enough that a loaded machine's simulator answers in time once it
  // runs again: only the stop makes rounds fail.
  d["transport"]["timeoutMs"] = 300;
  d["transport"]["retries"] = 0;
  d["offlineAfterFailures"] = 3;
  d["offlineRetryMs"] = 50;
  HostProcess host(folder, {"run", "--config", config.write(folder, "host.json"), "--records",
                            folder.file("records.jsonl")});
  ASSERT_TRUE(eventually([&] { return host.err().find("rvSize is 0") != std::string::npos; }))
      << host.err();

  // A slave that stops answering, for a good many rounds, then answers again.
  simulator.signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return host.err().find("is offline") != std::string::npos; }))
      << host.err();
  simulator.signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return host.err().find("back online") != std::string::npos; }))
      << host.err();
  EXPECT_EQ(host.stop(), 0) << host.err();

  const std::string err = host.err();
  EXPECT_EQ(lines_matching(err, R"( warn device 7 on .*: read of .* failed)"), 1u) << err;
  EXPECT_EQ(lines_matching(err, R"( warn device 7 is offline: 3 rounds failed in a row \(.+\); )"
                                R"(retrying every 50 ms$)"),
            1u)
      << err;
  EXPECT_EQ(lines_matching(err, R"( notice device 7 is back online after [0-9.]+ (ms|s) \([0-9]+ )"
                                R"(failed rounds\)$)"),
            1u)
      << err;
  // The device prints this every round; it is said when it starts, then counted.
  EXPECT_EQ(lines_matching(err, R"( info device 7: rvSize is 0$)"), 1u) << err;
}

TEST(DeviceStateLog, TheDevicesTextIsInfoAndDroppedBelowIt) {
  TempFolder folder("smd-state-log");
  HostConfig config;
  config.add(device(7, simulator(kRegisters), 10));
  const HostRun run = run_host(folder, {"run", "--config", config.write(folder, "host.json"),
                                        "--rounds", "5", "--log-level", "warn"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("rvSize"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("InitSetting"), std::string::npos) << run.err;
}

}  // namespace

#endif
