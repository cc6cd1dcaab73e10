// `smd-host read` for commissioning: value types and word order, input
// registers, register numbers counted from 1, a scan for the slaves that
// answer, repeated reads until stopped, and hints for the usual mistakes.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/host_config.h"
#include "support/host_process.h"

namespace {

using host_config::HostConfig;
using smd_runtime::QV520Simulator;
using smd_runtime::RegisterImage;
using smd_runtime::SimulatedSlave;

HostRun run_read(std::vector<std::string> args) {
  TempFolder folder("smd-read");
  args.insert(args.begin(), "read");
  return run_host(folder, args);
}

// 0x0010..: float32 pi (0x40490FDB), u32 0x12345678, i32 -2, high word first.
const char kRegisterText[] =
    "{\"0x0010\": 16457, \"0x0011\": 4059, \"0x0012\": 4660, \"0x0013\": 22136, \"0x0014\": -1, "
    "\"0x0015\": -2, \"0x0101\": 1, \"0x0102\": 1200}";

class ReadValues : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string registers = folder_.write("registers.json", kRegisterText);
    simulator_ = QV520Simulator::serve_tcp(RegisterImage::load(registers), 1, "127.0.0.1", 0);
    peer_ = "127.0.0.1:" + std::to_string(simulator_->tcp_port());
  }

  TempFolder folder_{"smd-read-registers"};
  std::unique_ptr<QV520Simulator> simulator_;
  std::string peer_;
};

TEST_F(ReadValues, ThirtyTwoBitTypesInEitherWordOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string row;
  };
  const Case cases[] = {
      {{"--type", "float32"}, "0x0010   0x40490FDB 3.14159274"},
      {{"--type", "u32"}, "0x0012   0x12345678 305419896"},
      {{"--type", "i32"}, "0x0014   0xFFFFFFFE -2"},
      {{"--type", "u32", "--word-order", "low-first"}, "0x0012   0x56781234 1450709556"},
      {{"--type", "i16"}, "0x0015   0xFFFE     -2"},
      {{"--type", "u16"}, "0x0015   0xFFFE     65534"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--tcp",     peer_,    "--slave", "1",
                                     "--address", "0x0010", "--count", "6"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun read = run_read(args);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find(c.row), std::string::npos) << c.args[1] << "\n" << read.out;
  }
}

// Register numbers from 1: number 258 is protocol address 0x0101.
TEST_F(ReadValues, OneBasedRegisterNumbersAreOneAboveTheAddress) {
  const HostRun read =
      run_read({"--tcp", peer_, "--slave", "1", "--address", "258", "--count", "2", "--one-based"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("258      0x0001        1        1"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("259      0x04B0     1200     1200"), std::string::npos) << read.out;
}

// Every repetition prints a table, until SIGTERM ends the command with 0.
TEST_F(ReadValues, AnIntervalRepeatsTheReadUntilStopped) {
  TempFolder folder("smd-read-interval");
  HostProcess host(folder, {"read", "--tcp", peer_, "--slave", "1", "--address", "0x0101",
                            "--count", "2", "--interval", "30"});
  const std::string header = "address  hex    unsigned   signed";
  const auto tables = [&] {
    const std::string out = host.out();
    std::size_t count = 0;
    for (auto at = out.find(header); at != std::string::npos; at = out.find(header, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return tables() >= 3; })) << host.out() << host.err();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

TEST_F(ReadValues, AWrongUnitBehindAGatewayIsReportedWithAHint) {
  const HostRun read =
      run_read({"--tcp", peer_, "--slave", "9", "--address", "0x0101", "--count", "2"});
  EXPECT_EQ(read.status, 1);
  EXPECT_NE(read.err.find("Target device failed to respond (check --slave: the gateway reaches "
                          "no device with this unit id)"),
            std::string::npos)
      << read.err;
}

// Over RTU frames an unserved slave is silent: the scan lists who answers;
// a single read that times out says what to check.
TEST(ReadScan, ListsTheSlavesThatAnswerAndHintsAtTheLineOnATimeout) {
  std::vector<SimulatedSlave> slaves;
  const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
  slaves.push_back({3, RegisterImage::load(registers)});
  slaves.push_back({7, RegisterImage::load(registers)});
  auto simulator = QV520Simulator::serve_rtu_over_tcp(std::move(slaves), "127.0.0.1", 0);
  const std::string peer = "127.0.0.1:" + std::to_string(simulator->tcp_port());
  const HostRun scan = run_read({"--rtu-over-tcp", peer, "--slave", "1-8", "--address", "0x0101",
                                 "--count", "2", "--timeout-ms", "100"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out, "slave 3: answered\nslave 7: answered\nscan: 2 of 8 slaves answered\n");

  const HostRun silent = run_read({"--rtu-over-tcp", peer, "--slave", "5", "--address", "0x0101",
                                   "--count", "2", "--timeout-ms", "100"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_NE(silent.err.find("Connection timed out (no answer on the line: check the wiring"),
            std::string::npos)
      << silent.err;
}

// A gateway's "no device at this unit id" is no answer for the scan.
TEST(ReadScan, GatewayExceptionsForAbsentUnitsAreNotListed) {
  std::vector<SimulatedSlave> slaves;
  const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
  slaves.push_back({2, RegisterImage::load(registers)});
  auto simulator = QV520Simulator::serve_tcp(std::move(slaves), "127.0.0.1", 0);
  const HostRun scan =
      run_read({"--tcp", "127.0.0.1:" + std::to_string(simulator->tcp_port()), "--slave", "1-4",
                "--address", "0x0101", "--count", "2", "--timeout-ms", "200"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out, "slave 2: answered\nscan: 1 of 4 slaves answered\n");
}

// `check` names the setting to look at: transport.slave for a unit id the
// gateway does not reach, the line for an RTU device that never answers.
TEST(CheckHints, AWrongUnitAndASilentRtuDeviceSayWhatToCheck) {
  const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
  auto tcp = QV520Simulator::serve_tcp(RegisterImage::load(registers), 1, "127.0.0.1", 0);
  std::vector<SimulatedSlave> slaves;
  slaves.push_back({1, RegisterImage::load(registers)});
  auto rtu = QV520Simulator::serve_rtu_over_tcp(std::move(slaves), "127.0.0.1", 0);
  // A short timeout and no retries: the silent device costs one 100 ms attempt.
  const auto device = [](int id, Json::Value transport) {
    transport["timeoutMs"] = 100;
    transport["retries"] = 0;
    Json::Value entry = host_config::device(id, transport);
    entry["setting"]["appSetting"]["b_mode"] = "3";
    return entry;
  };
  TempFolder folder("smd-check-hints");
  const std::string config =
      HostConfig({device(1, host_config::tcp("127.0.0.1", tcp->tcp_port(), 9)),
                  device(2, host_config::rtu_over_tcp("127.0.0.1", rtu->tcp_port(), 9))})
          .write(folder);
  HostProcess check(folder, {"check", "--no-trace", "--config", config});
  EXPECT_EQ(check.wait(), 1) << check.err();
  const std::string out = check.out();
  EXPECT_NE(out.find("Target device failed to respond (check transport.slave: the gateway "
                     "reaches no device with this unit id)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Connection timed out (no answer on the line: check the wiring"),
            std::string::npos)
      << out;
}

TEST(ReadArguments, ImpossibleCombinationsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--tcp", "127.0.0.1:1", "--slave", "1", "--address", "0", "--count", "3", "--type", "u32"},
       "even count"},
      {{"--tcp", "127.0.0.1:1", "--slave", "5-3", "--address", "0", "--count", "1"}, "backwards"},
      {{"--tcp", "127.0.0.1:1", "--slave", "1-256", "--address", "0", "--count", "1"}, "0..255"},
      {{"--port", "/dev/null", "--slave", "1-248", "--address", "0", "--count", "1"}, "247"},
      {{"--tcp", "127.0.0.1:1", "--slave", "1", "--address", "0", "--count", "1", "--one-based"},
       "1..65536"},
      {{"--tcp", "127.0.0.1:1", "--rtu-over-tcp", "127.0.0.1:1", "--slave", "1", "--address", "0",
        "--count", "1"},
       "excludes"},
      {{"--rtu-over-tcp", "127.0.0.1", "--slave", "1", "--address", "0", "--count", "1"},
       "--rtu-over-tcp 127.0.0.1: expected HOST:PORT"},
  };
  for (const Case& c : cases) {
    const HostRun refused = run_read(c.args);
    EXPECT_EQ(refused.status, 2) << c.message << "\n" << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
}

}  // namespace
