// A serial line is one process's. While `smd-host run` polls a line, a
// second run is refused it with the holder named, and `check` says the
// line is in use instead of polling it next to the service, unless asked
// to (--poll-busy-lines).
#include <gtest/gtest.h>

#include <string>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/host_config.h"
#include "support/host_process.h"

namespace {

using host_config::device;
using host_config::HostConfig;

const std::string kRegisters = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";

TEST(BusyLine, ASecondUserIsRefusedTheLineAndCheckDoesNotPollIt) {
  TempFolder folder("smd-busy-line");
  const auto simulator = smd::sim::QV520Simulator::serve_pty(
      smd::sim::RegisterImage::load(kRegisters), 1, folder.file("line"));
  const std::string config =
      HostConfig({device(7, host_config::rtu_line(folder.file("line")), 50)}).write(folder);
  HostProcess service(folder, {"run", "--config", config, "--records", folder.file("r.jsonl")});
  ASSERT_TRUE(eventually([&] { return simulator->stats().answered >= 3; })) << service.err();
  const std::string holder = "in use by pid " + std::to_string(service.pid()) + " (smd-host)";

  TempFolder second_streams("smd-busy-second");
  const HostRun second = run_host(second_streams, {"run", "--rounds", "1", "--config", config,
                                                   "--records", second_streams.file("r.jsonl")});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("serial port " + folder.file("line") + ": " + holder),
            std::string::npos)
      << second.err;

  TempFolder check_streams("smd-busy-check");
  const HostRun checked = run_host(check_streams, {"check", "--no-trace", "--config", config});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("slave 1): warning: line " + holder + ", not polled"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("0 of 1 devices completed their round, 1 not polled"),
            std::string::npos)
      << checked.out;
  EXPECT_EQ(checked.err.find("[01][03]"), std::string::npos) << "polled: " << checked.err;
  const HostRun strict =
      run_host(check_streams, {"check", "--no-trace", "--strict", "--config", config});
  EXPECT_EQ(strict.status, 1) << strict.out;

  // Asked to, check polls the line next to the service (as root: TIOCEXCL
  // keeps other users' opens out).
  if (geteuid() == 0) {
    const HostRun beside =
        run_host(check_streams, {"check", "--poll-busy-lines", "--config", config});
    EXPECT_EQ(beside.out.find("not polled"), std::string::npos) << beside.out;
    EXPECT_NE(beside.err.find("[01][03][01][01][00][02]"), std::string::npos) << beside.err;
  }

  EXPECT_EQ(service.stop(), 0) << service.err();
  // Once the service has let the line go, it is anyone's again.
  EXPECT_EQ(run_host(check_streams, {"check", "--no-trace", "--config", config}).status, 0);
}

}  // namespace
