// smd-host's commands against a slave of another make that takes RTU frames
// over TCP (the pymodbus peer, tests/support/pymodbus_peer.h): `run`'s
// records polled from it are byte for byte (but for the poll's time stamp)
// those polled from the built-in simulator, and `check` and `read` reach it,
// holding and input registers alike.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/pymodbus_peer.h"

namespace {

using host_config::HostConfig;

const std::string kRegisters = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";

// One device in mode 3, polled every 50 ms.
HostConfig config_for(const Json::Value& transport) {
  HostConfig config;
  config.add(host_config::device(7, transport, 50))["setting"]["appSetting"]["b_mode"] = "3";
  return config;
}

Json::Value rtu_over_tcp(int port) {
  Json::Value transport = host_config::rtu_over_tcp("127.0.0.1", port);
  transport["timeoutMs"] = 1000;
  return transport;
}

// A QV520 record ends with the host's 7-byte local time of the poll.
constexpr std::size_t kStampHexDigits = 2 * 7;

// The "record" texts (the record's bytes in hex) of a run's output, without
// the poll's time stamp at their end.
std::vector<std::string> records_of(const std::string& out) {
  std::vector<std::string> records;
  std::istringstream lines(out);
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(lines, line);) {
    Json::Value value;
    std::istringstream text(line);
    if (!Json::parseFromStream(builder, text, &value, nullptr)) continue;
    if (value["type"].asString() != "record") continue;
    const std::string record = value["record"].asString();
    records.push_back(record.substr(0, record.size() - std::min(record.size(), kStampHexDigits)));
  }
  return records;
}

std::vector<std::string> one_round(const Json::Value& transport) {
  TempFolder folder("smd-rtu-over-tcp");
  const HostRun run =
      run_host(folder, {"run", "--config", config_for(transport).write(folder), "--rounds", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  return records_of(run.out);
}

TEST(RtuOverTcpPeer, RecordsPolledFromItAreThoseOfTheBuiltInSimulator) {
  Json::Value simulator_transport = host_config::simulator(kRegisters);
  simulator_transport["baud"] = 115200;
  const std::vector<std::string> reference = one_round(simulator_transport);
  ASSERT_EQ(reference.size(), 1u);

  PymodbusPeer peer({"1", "--registers", kRegisters});
  ASSERT_NE(peer.port(), 0) << "pymodbus peer did not start";
  EXPECT_EQ(one_round(rtu_over_tcp(peer.port())), reference);

  std::vector<smd::sim::SimulatedSlave> slaves;
  slaves.push_back({1, smd::sim::RegisterImage::load(kRegisters)});
  auto simulator = smd::sim::QV520Simulator::serve_rtu_over_tcp(std::move(slaves), "127.0.0.1", 0);
  EXPECT_EQ(one_round(rtu_over_tcp(simulator->tcp_port())), reference);
}

TEST(RtuOverTcpPeer, CheckAndReadTakeIt) {
  PymodbusPeer peer({"1", "--registers", kRegisters});
  ASSERT_NE(peer.port(), 0) << "pymodbus peer did not start";
  TempFolder folder("smd-rtu-over-tcp");
  const HostRun check = run_host(folder, {"check", "--no-trace", "--config",
                                          config_for(rtu_over_tcp(peer.port())).write(folder)});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(
      check.out.find("RTU over TCP 127.0.0.1:" + std::to_string(peer.port()) + ", slave 1): ok"),
      std::string::npos)
      << check.out;

  const HostRun read =
      run_host(folder, {"read", "--rtu-over-tcp", "127.0.0.1:" + std::to_string(peer.port()),
                        "--slave", "1", "--address", "0x0300", "--count", "2"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("0x0300   0x08FD     2301     2301"), std::string::npos) << read.out;
}

// Function 0x04: input registers are another table than the holding ones.
TEST(RtuOverTcpPeer, ReadTakesInputRegistersWithInput) {
  PymodbusPeer peer(
      {"2", "0x0020=0x1111", "0x0021=0x2222", "input:0x0020=0x1234", "input:0x0021=0x5678"});
  ASSERT_NE(peer.port(), 0) << "pymodbus peer did not start";
  TempFolder folder("smd-rtu-over-tcp");
  const std::vector<std::string> args = {"read",
                                         "--rtu-over-tcp",
                                         "127.0.0.1:" + std::to_string(peer.port()),
                                         "--slave",
                                         "2",
                                         "--address",
                                         "0x0020",
                                         "--count",
                                         "2",
                                         "--type",
                                         "u32"};
  const HostRun holding = run_host(folder, args);
  EXPECT_EQ(holding.status, 0) << holding.err;
  EXPECT_NE(holding.out.find("0x0020   0x11112222"), std::string::npos) << holding.out;
  std::vector<std::string> input_args = args;
  input_args.push_back("--input");
  const HostRun input = run_host(folder, input_args);
  EXPECT_EQ(input.status, 0) << input.err;
  EXPECT_NE(input.out.find("0x0020   0x12345678 305419896"), std::string::npos) << input.out;
}

}  // namespace
