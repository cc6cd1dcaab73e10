// `smd-host read` for commissioning: value types and word order, coils and
// discrete inputs, register numbers counted from 1, a scan for the slaves
// that answer and what they answered, repeated reads until stopped, the frame
// trace, and hints for the usual mistakes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/pymodbus_peer.h"

namespace {

using host_config::HostConfig;
using smd::sim::FaultPlan;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;
using smd::sim::SimulatedSlave;

HostRun run_read(std::vector<std::string> args) {
  TempFolder folder("smd-read");
  args.insert(args.begin(), "read");
  return run_host(folder, args);
}

// 0x0010..: float32 pi (0x40490FDB), u32 0x12345678, i32 -2, high word first;
// coils 1 and 3 set, discrete inputs 0 and 2.
const char kRegisterText[] =
    "{\"0x0010\": 16457, \"0x0011\": 4059, \"0x0012\": 4660, \"0x0013\": 22136, \"0x0014\": -1, "
    "\"0x0015\": -2, \"0x0101\": 1, \"0x0102\": 1200, \"coils\": {\"0x0001\": 1, \"0x0003\": 1}, "
    "\"discreteInputs\": {\"0x0000\": 1, \"0x0002\": 1}}";

const char kBitTable[] = "address  value\n0x0000   0\n0x0001   1\n0x0002   0\n0x0003   1\n";
const char kInputBitTable[] = "address  value\n0x0000   1\n0x0001   0\n0x0002   1\n0x0003   0\n";

// "2026-12-18T16:00:58.123+01:00": digits where digits go, the rest as shown.
bool is_local_time_with_milliseconds(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    const bool ok = shape[i] == 'd'   ? digit
                    : shape[i] == '+' ? text[i] == '+' || text[i] == '-'
                                      : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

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

// With a type, --count counts values: three u32 values are six registers.
TEST_F(ReadValues, CountWithATypeCountsValues) {
  const HostRun read = run_read(
      {"--tcp", peer_, "--slave", "1", "--address", "0x0010", "--count", "3", "--type", "u32"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out,
            "address  hex        u32\n"
            "0x0010   0x40490FDB 1078530011\n"
            "0x0012   0x12345678 305419896\n"
            "0x0014   0xFFFFFFFE 4294967294\n");
}

// Coils and discrete inputs as 0 or 1 per address, over TCP and over a
// serial line (with the short options).
TEST_F(ReadValues, CoilsAndDiscreteInputsPrintOneBitPerAddress) {
  TempFolder line("smd-read-bits");
  auto pty = QV520Simulator::serve_pty(RegisterImage::load(folder_.file("registers.json")), 1,
                                       line.file("ttyS"));
  struct Case {
    std::vector<std::string> link;
    const char* table;
    const char* expected;
  };
  const Case cases[] = {
      {{"--tcp", peer_}, "--coils", kBitTable},
      {{"--tcp", peer_}, "--discrete-inputs", kInputBitTable},
      {{"-p", line.file("ttyS"), "-b", "9600"}, "--coils", kBitTable},
      {{"-p", line.file("ttyS"), "-b", "9600"}, "--discrete-inputs", kInputBitTable},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.link;
    args.insert(args.end(), {"-s", "1", "-a", "0", "-c", "4", c.table});
    const HostRun read = run_read(args);
    EXPECT_EQ(read.status, 0) << c.link[0] << " " << c.table << "\n" << read.err;
    EXPECT_EQ(read.out, c.expected) << c.link[0] << " " << c.table;
  }
}

// The trace shows each frame on standard error; standard output keeps the
// table alone, so it can still be piped.
TEST_F(ReadValues, TheFrameTraceGoesToStandardError) {
  TempFolder line("smd-read-trace");
  auto pty = QV520Simulator::serve_pty(RegisterImage::load(folder_.file("registers.json")), 1,
                                       line.file("ttyS"));
  struct Case {
    std::vector<std::string> link;
    const char* request;  // unit 1, function 0x03, address 0x0101, two registers
    const char* answer;
  };
  const Case cases[] = {
      {{"--tcp", peer_}, "[01][03][01][01][00][02]", "<01><03><04><00><01><04><B0>"},
      // RTU frames end with their CRC.
      {{"-p", line.file("ttyS")},
       "[01][03][01][01][00][02][94][37]",
       "<01><03><04><00><01><04><B0><A8><87>"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.link;
    args.insert(args.end(), {"-s", "1", "-a", "0x0101", "-c", "2", "--trace"});
    const HostRun read = run_read(args);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out,
              "address  hex    unsigned   signed\n"
              "0x0101   0x0001        1        1\n"
              "0x0102   0x04B0     1200     1200\n");
    EXPECT_NE(read.err.find(c.request), std::string::npos) << read.err;
    EXPECT_NE(read.err.find(c.answer), std::string::npos) << read.err;
  }
}

// Register numbers from 1: number 258 is protocol address 0x0101.
// The tools' results are their standard output: one closed, or open for
// reading only, is refused before the line is touched, with exit status 2,
// not a read or write reported done whose table went nowhere.
TEST_F(ReadValues, AStandardOutputThatCannotBeWrittenIsRefused) {
  const std::function<void()> closed = [] { ::close(STDOUT_FILENO); };
  const std::function<void()> read_only = [] {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) _exit(126);
  };
  struct Case {
    const char* stdout_kind;
    const std::function<void()>* in_child;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"closed", &closed, {"read", "--tcp", peer_, "-s", "1", "-a", "0x0101", "-c", "1"}},
      {"closed",
       &closed,
       {"read", "--tcp", peer_, "-s", "1", "-a", "0x0101", "-c", "1", "--trace"}},
      {"read-only", &read_only, {"read", "--tcp", peer_, "-s", "1", "-a", "0x0101", "-c", "1"}},
      {"closed",
       &closed,
       {"write", "--tcp", peer_, "-s", "1", "-a", "0x0101", "--value", "7", "-y"}},
  };
  for (const Case& c : cases) {
    TempFolder folder("smd-tool-stdout");
    HostProcess tool(folder, c.args, *c.in_child);
    EXPECT_EQ(tool.wait(std::chrono::seconds(60)), 2) << c.args[0] << " " << c.stdout_kind;
    EXPECT_NE(tool.err().find("standard output is closed or not writable"), std::string::npos)
        << c.args[0] << " " << c.stdout_kind << ": " << tool.err();
  }
  // Nothing was written: the register keeps its value.
  const HostRun read = run_read({"--tcp", peer_, "-s", "1", "-a", "0x0101", "-c", "1"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("0x0101   0x0001"), std::string::npos) << read.out;
}

TEST_F(ReadValues, OneBasedRegisterNumbersAreOneAboveTheAddress) {
  const HostRun read =
      run_read({"--tcp", peer_, "--slave", "1", "--address", "258", "--count", "2", "--one-based"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("258      0x0001        1        1"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("259      0x04B0     1200     1200"), std::string::npos) << read.out;
}

// Every repetition prints a table headed by the local time of its answer,
// until SIGTERM ends the command with 0.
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
  // Each table: its time, the header and two rows; a blank line between tables.
  const std::string rows =
      "\n" + header + "\n0x0101   0x0001        1        1\n0x0102   0x04B0     1200     1200\n";
  const std::string out = host.out();
  std::size_t at = 0, seen = 0;
  while (at < out.size()) {
    const std::string time = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(is_local_time_with_milliseconds(time)) << time << "\n" << out;
    EXPECT_EQ(out.compare(at + time.size(), rows.size(), rows), 0) << out;
    at += time.size() + rows.size();
    ++seen;
    if (at < out.size()) {
      EXPECT_EQ(out[at], '\n') << out;
      ++at;
    }
  }
  EXPECT_GE(seen, 3u) << out;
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
  const std::string table =
      "address  hex    unsigned   signed\n"
      "0x0101   0x0001        1        1\n"
      "0x0102   0x04B0     1200     1200\n";
  EXPECT_EQ(scan.out, "slave 3: answered\n" + table + "slave 7: answered\n" + table +
                          "scan: 2 of 8 slaves answered\n");

  // The same on a serial line, on the scan's own short wait.
  TempFolder line("smd-read-scan");
  std::vector<SimulatedSlave> on_line;
  on_line.push_back({3, RegisterImage::load(registers)});
  on_line.push_back({7, RegisterImage::load(registers)});
  auto pty = QV520Simulator::serve_pty(std::move(on_line), line.file("ttyS"));
  const HostRun serial_scan =
      run_read({"-p", line.file("ttyS"), "-s", "1-8", "-a", "0x0101", "-c", "2"});
  EXPECT_EQ(serial_scan.status, 0) << serial_scan.err;
  EXPECT_EQ(serial_scan.out, scan.out);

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
  EXPECT_EQ(scan.out,
            "slave 2: answered\n"
            "address  hex    unsigned   signed\n"
            "0x0101   0x0001        1        1\n"
            "0x0102   0x04B0     1200     1200\n"
            "scan: 1 of 4 slaves answered\n");
}

// A scan waits 100 ms for each slave unless told otherwise: an answer that
// takes 600 ms is missed, and found with --timeout-ms 2000.
TEST(ReadScan, WaitsAShortTimeOfItsOwnUnlessATimeoutIsGiven) {
  std::vector<SimulatedSlave> slaves;
  const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
  slaves.push_back({1, RegisterImage::load(registers)});
  auto simulator = QV520Simulator::serve_rtu_over_tcp(std::move(slaves), "127.0.0.1", 0);
  FaultPlan late;
  late.late_reply = 1.0;
  late.late_ms = 600;
  simulator->set_faults(late);
  const std::vector<std::string> scan = {
      "--rtu-over-tcp", "127.0.0.1:" + std::to_string(simulator->tcp_port()),
      "--slave",        "1-2",
      "--address",      "0x0101",
      "--count",        "1"};
  const HostRun short_wait = run_read(scan);
  EXPECT_EQ(short_wait.status, 1) << short_wait.err;
  EXPECT_EQ(short_wait.out, "scan: 0 of 2 slaves answered\n");

  std::vector<std::string> patient = scan;
  patient.insert(patient.end(), {"--timeout-ms", "2000"});
  const HostRun long_wait = run_read(patient);
  EXPECT_EQ(long_wait.status, 0) << long_wait.err;
  EXPECT_EQ(long_wait.out.rfind("slave 1: answered\n", 0), 0u) << long_wait.out;
}

// --tcp HOST asks port 502, Modbus TCP's own; an IPv6 peer is written in
// brackets. The IPv6 peer is pymodbus, a slave of another make.
TEST(ReadPeers, TcpTakesPort502UnlessGivenAndIPv6InBrackets) {
  const std::string registers = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";
  std::unique_ptr<QV520Simulator> on_502;
  try {
    on_502 = QV520Simulator::serve_tcp(RegisterImage::load(registers), 1, "127.0.0.1", 502);
  } catch (const smd::base::TransportError& e) {
    GTEST_SKIP() << "port 502 is taken here: " << e.what();
  }
  const HostRun plain = run_read({"--tcp", "127.0.0.1", "-s", "1", "-a", "0x0101", "-c", "1"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "address  hex    unsigned   signed\n0x0101   0x0001        1        1\n");

  PymodbusPeer peer("modbus_tcp_peer.py", {"::1", "4", "hr:0x0101=77"});
  ASSERT_NE(peer.port(), 0) << "pymodbus did not serve on ::1";
  const HostRun six = run_read(
      {"--tcp", "[::1]:" + std::to_string(peer.port()), "-s", "4", "-a", "0x0101", "-c", "1"});
  EXPECT_EQ(six.status, 0) << six.err;
  EXPECT_EQ(six.out, "address  hex    unsigned   signed\n0x0101   0x004D       77       77\n");
  // In brackets without a port: 502 again.
  const HostRun bracketed = run_read({"--tcp", "[::1]", "-s", "4", "-a", "0x0101", "-c", "1"});
  EXPECT_NE(bracketed.err.find("TCP ::1:502"), std::string::npos) << bracketed.err;
}

// pymodbus's coils and discrete inputs read as ours do.
TEST(ReadPeers, CoilsAndDiscreteInputsOfAnotherMake) {
  PymodbusPeer peer("modbus_tcp_peer.py",
                    {"127.0.0.1", "2", "co:1=1", "co:3=1", "di:0=1", "di:2=1"});
  ASSERT_NE(peer.port(), 0) << "pymodbus did not start";
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  const HostRun coils = run_read({"--tcp", at, "-s", "2", "-a", "0", "-c", "4", "--coils"});
  EXPECT_EQ(coils.status, 0) << coils.err;
  EXPECT_EQ(coils.out, kBitTable);
  const HostRun inputs =
      run_read({"--tcp", at, "-s", "2", "-a", "0", "-c", "4", "--discrete-inputs"});
  EXPECT_EQ(inputs.status, 0) << inputs.err;
  EXPECT_EQ(inputs.out, kInputBitTable);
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
      {{"--tcp", "127.0.0.1:1", "--slave", "1", "--address", "0", "--count", "63", "--type", "u32"},
       "--count 63 --type u32 (126 registers): one read carries at most 125 holding registers "
       "(62 values)"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "-c", "2001", "--coils"}, "--count"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "-c", "1", "--coils", "-t", "u16"},
       "--type u16: coils are single bits"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "-c", "1", "--coils", "--input"}, "excludes"},
      {{"-p", "/dev/null", "-b", "9601", "-s", "1", "-a", "0", "-c", "1"},
       "--baud 9601: not a line speed a serial port takes; give one of 110, 300"},
      // Linux has B2000000, libmodbus 3.1 does not map it.
      {{"-p", "/dev/null", "-b", "2000000", "-s", "1", "-a", "0", "-c", "1"},
       "--baud 2000000: not a line speed a serial port takes"},
      {{"--tcp", "127.0.0.1:1", "-s", "1-3", "-a", "0", "-c", "1", "-i", "100"},
       "--slave 1-3 --interval 100: a scan asks each slave once"},
      {{"--tcp", "::1", "-s", "1", "-a", "0", "-c", "1"},
       "--tcp ::1: write an IPv6 address in brackets, as [::1] or [::1]:PORT"},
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
