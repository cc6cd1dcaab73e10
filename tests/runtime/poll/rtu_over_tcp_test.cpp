// Modbus RTU frames over TCP against a slave of another make: pymodbus's TCP
// server with its RTU framer (tests/support/rtu_over_tcp_peer.py), the kind
// of peer a serial device server or RTU gateway puts on the network. The
// link reads its registers bit for bit, and smd-host's records polled from it
// are byte for byte (but for the poll's time stamp) those polled from the
// built-in simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "poll/modbus_link.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/host_process.h"

namespace {

using smd_runtime::ModbusLink;
using smd_runtime::RequestPolicy;

const std::string kRegisters = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";

// The pymodbus peer as a child process: serves until its standard input
// closes; its port is the one it prints.
class PymodbusPeer {
 public:
  explicit PymodbusPeer(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", std::string(SMD_SOURCE_DIR) +
                                                       "/tests/support/rtu_over_tcp_peer.py"});
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~PymodbusPeer() {
    ::close(stdin_);
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                    std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  PymodbusPeer(const PymodbusPeer&) = delete;
  PymodbusPeer& operator=(const PymodbusPeer&) = delete;

  int port() const { return port_; }  // 0 if it did not start

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

std::string config_json(const std::string& transport) {
  return "{\"plugin\": \"" + std::string(SMD_PLUGIN_PATH) +
         "\", \"devices\": [{\"dataId\": 7, \"transport\": " + transport +
         ", \"pollIntervalMs\": 50, \"setting\": {\"appSetting\": {\"b_mode\": \"3\"}}}]}";
}

std::string rtu_over_tcp(int port) {
  return "{\"kind\": \"rtu-over-tcp\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
         ", \"timeoutMs\": 1000}";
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

std::vector<std::string> one_round(const std::string& transport) {
  TempFolder folder("smd-rtu-over-tcp");
  const HostRun run = run_host(
      folder,
      {"run", "--config", folder.write("host.json", config_json(transport)), "--rounds", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  return records_of(run.out);
}

TEST(RtuOverTcpPeer, TheLinkReadsAnotherMakesSlaveBitForBit) {
  PymodbusPeer peer({"9", "0x0010=0", "0x0011=1", "0x0012=0x7FFF", "0x0013=0x8000", "0x0014=0xFFFF",
                     "0x0015=0x1234", "0x0016=0xA55A"});
  ASSERT_NE(peer.port(), 0) << "pymodbus peer did not start";
  std::unique_ptr<ModbusLink> link = ModbusLink::rtu_over_tcp("127.0.0.1", peer.port(), 0);
  link->connect(2000);
  std::vector<std::uint16_t> registers(7);
  const smd_runtime::ReadResult read =
      link->read_holding_registers(RequestPolicy{9, 1000, 0, 0}, 0x0010, 7, registers.data());
  ASSERT_TRUE(read.ok()) << smd_runtime::modbus_error_text(read.error);
  EXPECT_EQ(registers, (std::vector<std::uint16_t>{0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x1234, 0xA55A}));

  // A slave the gateway's line does not have: no answer, and the read after
  // it is answered, not confused with anything left over.
  const smd_runtime::ReadResult stranger =
      link->read_holding_registers(RequestPolicy{10, 300, 0, 0}, 0x0010, 7, registers.data());
  EXPECT_EQ(stranger.error, ETIMEDOUT);
  std::vector<std::uint16_t> again(2);
  const smd_runtime::ReadResult after =
      link->read_holding_registers(RequestPolicy{9, 1000, 0, 0}, 0x0014, 2, again.data());
  ASSERT_TRUE(after.ok()) << smd_runtime::modbus_error_text(after.error);
  EXPECT_EQ(again, (std::vector<std::uint16_t>{0xFFFF, 0x1234}));
}

TEST(RtuOverTcpPeer, RecordsPolledFromItAreThoseOfTheBuiltInSimulator) {
  const std::vector<std::string> reference = one_round(
      "{\"kind\": \"simulator\", \"registers\": \"" + kRegisters + "\", \"baud\": 115200}");
  ASSERT_EQ(reference.size(), 1u);

  PymodbusPeer peer({"1", "--registers", kRegisters});
  ASSERT_NE(peer.port(), 0) << "pymodbus peer did not start";
  EXPECT_EQ(one_round(rtu_over_tcp(peer.port())), reference);

  std::vector<smd_runtime::SimulatedSlave> slaves;
  slaves.push_back({1, smd_runtime::RegisterImage::load(kRegisters)});
  auto simulator =
      smd_runtime::QV520Simulator::serve_rtu_over_tcp(std::move(slaves), "127.0.0.1", 0);
  EXPECT_EQ(one_round(rtu_over_tcp(simulator->tcp_port())), reference);
}

TEST(RtuOverTcpPeer, CheckAndReadTakeIt) {
  PymodbusPeer peer({"1", "--registers", kRegisters});
  ASSERT_NE(peer.port(), 0) << "pymodbus peer did not start";
  TempFolder folder("smd-rtu-over-tcp");
  const HostRun check =
      run_host(folder, {"check", "--no-trace", "--config",
                        folder.write("host.json", config_json(rtu_over_tcp(peer.port())))});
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

TEST(SimulateCommand, ServesRtuFramesOverTcp) {
  TempFolder folder("smd-rtu-over-tcp");
  HostProcess simulator(folder, {"simulate", "--registers", kRegisters, "--slave", "4",
                                 "--rtu-over-tcp", "127.0.0.1:0"});
  const std::string marker = "on rtu-over-tcp 127.0.0.1:";
  ASSERT_TRUE(eventually([&] { return simulator.err().find(marker) != std::string::npos; }))
      << simulator.err();
  const std::string err = simulator.err();
  const int port = std::atoi(err.c_str() + err.find(marker) + marker.size());
  TempFolder reader("smd-rtu-over-tcp-read");
  const HostRun read =
      run_host(reader, {"read", "--rtu-over-tcp", "127.0.0.1:" + std::to_string(port), "--slave",
                        "4", "--address", "0x0101", "--count", "2"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("0x0102   0x04B0     1200     1200"), std::string::npos) << read.out;
  simulator.signal(SIGTERM);
  EXPECT_EQ(simulator.wait(), 0) << simulator.err();
}

}  // namespace
