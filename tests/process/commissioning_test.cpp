// The commissioning commands against the built-in simulator misbehaving on
// purpose: `check` names each device's failure by its cause and exits 0 only
// when every device completed its round; `read` prints one read as a table.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/example_config.h"
#include "support/host_config.h"
#include "support/host_process.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using smd::sim::FaultPlan;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;

// Runs the host program as a child process against simulated slaves the test itself serves, and
// judges it by exit status, standard output and standard error. A case loads the register image,
// serves it over TCP or a pty, may set a fault plan, and then points a config or a command line at
// that line. The order matters: the TCP port is known only once the simulator is serving, and the
// simulator object has to outlive the run. Status 1 means a device or read failed, 2 that the
// command was refused.
const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

// One request, no retry, and a short timeout: a fault shows in one round.
Json::Value tcp_transport(int port, int slave = 1) {
  Json::Value transport = host_config::tcp("127.0.0.1", port, slave);
  transport["timeoutMs"] = 150;
  transport["retries"] = 0;
  return transport;
}

// `port` is the path handed to serve_pty, so the simulator must already be serving there when the
// host opens it.
Json::Value rtu_transport(const std::string& port) {
  Json::Value transport = host_config::rtu_line(port);
  transport["timeoutMs"] = 150;
  transport["retries"] = 0;
  return transport;
}

// The scratch folder lasts only for this call. Files named in `args` must therefore live in a
// folder the caller keeps, as the example config below does.
HostRun run_host(const std::vector<std::string>& args) {
  TempFolder folder("smd-commission");
  return run_host(folder, args);
}

// Frame tracing is left on, so the result's standard error holds the frames that the first test
// looks for.
HostRun check(const HostConfig& config) {
  TempFolder folder("smd-check-config");
  return run_host(folder, {"check", "--config", config.write(folder)});
}

// The pointer to member picks which fault to raise. At 1.0 it strikes every request, so the
// verdict does not depend on chance, and the other faults keep their defaults.
FaultPlan always(double FaultPlan::*fault) {
  FaultPlan plan;
  plan.*fault = 1.0;
  return plan;
}

}  // namespace

// One case per cause a field engineer must tell apart. TCP carries no CRC,
// so the broken checksum is served on a pty.
TEST(CheckCommand, NamesEachDevicesFailureByItsCause) {
  struct Case {
    const char* name;
    FaultPlan faults;
    bool serial;
    // The leading ": " ties the match to the verdict that follows the device's description, not to
    // a stray word elsewhere.
    const char* verdict;
  };
  const Case cases[] = {
      {"healthy", FaultPlan{}, false, ": ok (round "},
      {"silent", always(&FaultPlan::no_answer), false,
       ": no answer: read of 2 registers at 0x0101"},
      {"busy", always(&FaultPlan::exception), false, ": exception: "},
      {"short", always(&FaultPlan::short_answer), false, ": short answer: "},
      {"garbled", always(&FaultPlan::bad_crc), true, ": CRC errors: "},
  };
  const RegisterImage image = RegisterImage::load(kRegisters);
  for (const Case& c : cases) {
    // Declared before the simulator so that it is destroyed after it: the pty's path lies in this
    // folder.
    TempFolder folder("smd-check-line");
    // TCP port 0 lets the system choose a free port, which tcp_port() then reports. Each case gets
    // a new simulator, so no fault carries over to the next.
    std::unique_ptr<QV520Simulator> simulator =
        c.serial ? QV520Simulator::serve_pty(image, 1, folder.file("line"))
                 : QV520Simulator::serve_tcp(image, 1, "127.0.0.1", 0);
    // Set before the host starts, so its very first request already meets the fault.
    simulator->set_faults(c.faults);
    const Json::Value transport =
        c.serial ? rtu_transport(folder.file("line")) : tcp_transport(simulator->tcp_port());
    const HostRun result = check(HostConfig({device(5, transport)}));
    const bool healthy = std::string(c.name) == "healthy";
    EXPECT_EQ(result.status, healthy ? 0 : 1) << c.name << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("device 5 (devices[0], "), std::string::npos) << c.name << result.out;
    EXPECT_NE(result.out.find(c.verdict), std::string::npos) << c.name << "\n" << result.out;
    EXPECT_NE(result.out.find(std::string("check: ") + (healthy ? "1" : "0") +
                              " of 1 devices completed their round"),
              std::string::npos)
        << c.name << "\n"
        << result.out;
    // The frame trace is on standard error, never mixed with the verdicts.
    EXPECT_NE(result.err.find("[01][03][01][01][00][02]"), std::string::npos) << c.name;
    // Each traced frame to or from slave 1 begins with this address byte, so its absence rules out
    // the whole trace. The request matched above is slave 1, function 3, address 0x0101, count 2:
    // the same read the "silent" verdict names.
    EXPECT_EQ(result.out.find("[01]"), std::string::npos) << c.name << "\n" << result.out;
  }
}

// A wiring mistake on one device fails the check without hiding the others'
// good rounds: here a device addressed at a slave the TCP gateway does not
// reach, which the gateway reports with an exception.
TEST(CheckCommand, OneDeadDeviceAmongGoodOnesFailsTheCheck) {
  TempFolder folder("smd-check-mixed");
  auto tcp = QV520Simulator::serve_tcp(RegisterImage::load(kRegisters), 1, "127.0.0.1", 0);
  auto pty = QV520Simulator::serve_pty(RegisterImage::load(kRegisters), 1, folder.file("line"));
  // Devices 1 and 3 share one TCP port and differ only in the slave number, so the connection
  // itself works and slave 9 alone fails.
  const HostRun result = check(HostConfig({device(1, tcp_transport(tcp->tcp_port())),
                                           device(2, rtu_transport(folder.file("line"))),
                                           device(3, tcp_transport(tcp->tcp_port(), 9))}));
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("device 1 (devices[0], TCP 127.0.0.1:"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("device 2 (devices[1], serial port " + folder.file("line") +
                            ", slave 1): ok"),
            std::string::npos)
      << result.out;
  // The gateway did answer, with a Modbus exception, so the cause has to read "exception" and not
  // "no answer".
  EXPECT_NE(result.out.find(", slave 9): exception: read of 2 registers at 0x0101 from slave 9 "
                            "failed: Target device failed to respond"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("check: 2 of 3 devices completed their round"), std::string::npos)
      << result.out;
}

// Answers the device itself will not publish: the line is fine, the values
// are not, and the verdict says so.
TEST(CheckCommand, ADeviceThatRefusesItsAnswersIsNamedAsSuch) {
  TempFolder folder("smd-check-refusing");
  Json::Value refusing = device(4, host_config::simulator(kRegisters));
  refusing["transport"]["baud"] = 9600;
  refusing.removeMember("setting");  // the plug-in refuses the answers, not the setting
  const HostRun result =
      check(HostConfig(SMD_TEST_PLUGIN_DIR "/refusing_device_plugin.so", {refusing}));
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("device 4 (devices[0], "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(": refused by the device"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("check: 0 of 1 devices completed their round"), std::string::npos)
      << result.out;
}

// Separates the three statuses: a working config gives 0, a plug-in that cannot be loaded gives 2,
// and a valid config whose line cannot be opened gives 1, because that failure belongs to the
// device.
TEST(CheckCommand, SimulatorConfigPassesAndRefusalsExitTwo) {
  TempFolder example("smd-check-example");
  const HostRun ok = run_host(
      {"check", "--config", example_config("simulator.json").write(example, "simulator.json")});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("check: 1 of 1 devices completed their round"), std::string::npos);
  // The device's own console text is kept off the verdicts too.
  EXPECT_EQ(ok.out.find("InitSetting"), std::string::npos) << ok.out;

  TempFolder folder("smd-check-refused");
  const HostRun no_plugin = run_host(
      {"check", "--config", HostConfig("missing.so", {device(1, tcp_transport(1))}).write(folder)});
  EXPECT_EQ(no_plugin.status, 2) << no_plugin.err;
  EXPECT_NE(no_plugin.err.find("missing.so"), std::string::npos) << no_plugin.err;

  // The config is accepted here; only opening the connection to port 1 fails.
  const HostRun unreachable = check(HostConfig({device(4, tcp_transport(1))}));
  EXPECT_EQ(unreachable.status, 1) << unreachable.err;
  EXPECT_NE(unreachable.out.find("line failure: TCP 127.0.0.1:1: cannot open"), std::string::npos)
      << unreachable.out;
}

// The address is passed in decimal, 1282, and must come back in hex as 0x0502, counting up to
// 0x0507 for six registers.
TEST(ReadCommand, PrintsAddressHexUnsignedAndSigned) {
  RegisterImage image = RegisterImage::load(kRegisters);
  auto simulator = QV520Simulator::serve_tcp(image, 1, "127.0.0.1", 0);
  const std::string peer = "127.0.0.1:" + std::to_string(simulator->tcp_port());
  // 0x0502..0x0507 in the example file: 0x0504 and 0x0505 read negative.
  const HostRun result = run_host({"read", "--tcp", peer, "--slave", "1", "--address", "1282",
                                   "--count", "6", "--timeout-ms", "500"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "address  hex    unsigned   signed");
  int rows = 0;
  // At least one negative row is required. With positive values alone, a signed column that merely
  // copied the unsigned one would pass.
  bool negative = false;
  while (std::getline(lines, line)) {
    unsigned address = 0, hex = 0, plain = 0;
    int with_sign = 0;
    // Four conversions mean that every column was present and numeric.
    ASSERT_EQ(std::sscanf(line.c_str(), "0x%x 0x%x %u %d", &address, &hex, &plain, &with_sign), 4)
        << line;
    // `rows` is still the index of the current line here, so the first is 0x0502 and the sixth
    // 0x0507.
    EXPECT_EQ(address, 0x0502u + rows);
    EXPECT_EQ(hex, plain);
    // Narrowing to 16 bits gives the two's complement reading, for example 65535 becomes -1.
    EXPECT_EQ(static_cast<std::int16_t>(plain), with_sign);
    negative = negative || with_sign < 0;
    ++rows;
  }
  EXPECT_EQ(rows, 6);
  EXPECT_TRUE(negative) << result.out;
}

TEST(ReadCommand, FailedReadsExitOneAndBadArgumentsTwo) {
  auto simulator = QV520Simulator::serve_tcp(RegisterImage::load(kRegisters), 1, "127.0.0.1", 0);
  FaultPlan refusing = always(&FaultPlan::exception);
  refusing.exception_code = 2;  // an answer that ends the read at once
  simulator->set_faults(refusing);
  const std::string peer = "127.0.0.1:" + std::to_string(simulator->tcp_port());
  const HostRun busy =
      run_host({"read", "--tcp", peer, "--slave", "1", "--address", "0x0101", "--count", "2"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(
      busy.err.find("slave 1: read of 2 holding registers at 0x0101 failed after 1 attempt: "),
      std::string::npos)
      << busy.err;
  // A failed read prints nothing on standard output, not even the table's header.
  EXPECT_EQ(busy.out, "");

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each entry breaks one rule. "0x1G" starts as a number but does not end as one; 65535 with
  // count 2 would reach register 65536; 126 is one more than a Modbus read may ask for; 248 is one
  // above the highest slave address.
  const Case cases[] = {
      {{"--tcp", peer, "--slave", "1", "--address", "0x1G", "--count", "1"}, "--address 0x1G"},
      {{"--tcp", peer, "--slave", "1", "--address", "65535", "--count", "2"}, "past 0xFFFF"},
      {{"--tcp", peer, "--slave", "1", "--address", "0", "--count", "126"}, "--count"},
      {{"--slave", "1", "--address", "0", "--count", "1"}, "exactly one of --port"},
      {{"--tcp", "127.0.0.1:0", "--slave", "1", "--address", "0", "--count", "1"}, "HOST:PORT"},
      {{"--port", "/dev/null", "--slave", "248", "--address", "0", "--count", "1"}, "247"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun refused = run_host(args);
    // The simulator at `peer` still answers with exceptions, so a bad argument that got as far as
    // the line would end in status 1, not 2.
    EXPECT_EQ(refused.status, 2) << c.message << "\n" << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
}
