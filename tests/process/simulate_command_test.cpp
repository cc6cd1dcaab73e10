// `smd-host simulate` as a child process: it says where it serves on its
// first line of stderr, a master reads the register image there (on TCP, a
// pseudo-terminal or RTU frames over TCP, one slave or several), and SIGTERM
// ends it with 0 and a summary of the requests it answered.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/host_process.h"
#include "support/modbus_master.h"

namespace {

namespace fs = std::filesystem;
using modbus_master::Master;
using modbus_master::ReadResult;

// The tests ask for port 0, so the system picks a free one and no fixed port can clash with
// another program. The real number is known only from stderr, which is why each TCP test parses it
// there before connecting.
const std::string kRegisters = std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json";

TEST(SimulateCommand, ServesOnTcpUntilTerminated) {
  TempFolder folder("smd-simulate");
  HostProcess host(folder,
                   {"simulate", "--registers", kRegisters, "--tcp", "127.0.0.1:0", "--slave", "3"});
  const std::string line = host.next_err_line();
  const auto at = line.find("tcp 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const int port = std::atoi(line.c_str() + at + 14);
  ASSERT_GT(port, 0) << line;
  const ReadResult read = Master::tcp(port, 3).read(0x0500, 18);
  EXPECT_EQ(read.rc, 18) << modbus_strerror(read.error);
  EXPECT_EQ(host.stop(), 0);
  // The summary has to be the very next stderr line after the one already taken. Reading 18
  // registers counts as one request.
  EXPECT_NE(host.next_err_line().find("1 requests (1 answered"), std::string::npos);
}

TEST(SimulateCommand, ServesSeveralSlavesOnOneTcpEndpoint) {
  TempFolder folder("smd-simulate");
  // Here --slave takes "id=file", giving each slave its own image; slave 2's holds just register
  // 0x0101 with value 17.
  HostProcess host(folder, {"simulate", "--slave", "1=" + kRegisters, "--slave",
                            "2=" + folder.write("other.json", R"({"0x0101": 17})"), "--tcp", ":0"});
  const std::string line = host.next_err_line();
  const auto at = line.find("slaves 1, 2 on tcp 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const int port = std::atoi(line.c_str() + at + 29);
  ASSERT_GT(port, 0) << line;
  const ReadResult first = Master::tcp(port, 1).read(0x0500, 18);
  EXPECT_EQ(first.rc, 18) << modbus_strerror(first.error);
  // The value 17 shows that the unit id selects the image, as it comes from slave 2's file.
  const ReadResult second = Master::tcp(port, 2).read(0x0101, 1);
  ASSERT_EQ(second.rc, 1) << modbus_strerror(second.error);
  EXPECT_EQ(second.values[0], 17);
  EXPECT_EQ(host.stop(), 0);
  EXPECT_NE(host.next_err_line().find("2 requests (2 answered"), std::string::npos);
}

TEST(SimulateCommand, ServesOnPtyUntilTerminated) {
  TempFolder folder("smd-simulate");
  const std::string link = folder.file("qv520");
  HostProcess host(folder, {"simulate", "--registers", kRegisters, "--pty", link, "--exception",
                            "1", "--exception-code", "2"});
  const std::string line = host.next_err_line();
  EXPECT_NE(line.find("pty " + link), std::string::npos) << line;
  // Exception code 2 is Modbus "illegal data address", which libmodbus reports as EMBXILADD.
  EXPECT_EQ(Master::rtu(link).read(0x0101, 2).error, EMBXILADD);
  EXPECT_EQ(host.stop(), 0);
  // symlink_status looks at the link itself. Following it would report a dangling link as absent,
  // so a leftover link would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(SimulateCommand, ServesRtuFramesOverTcp) {
  TempFolder folder("smd-rtu-over-tcp");
  HostProcess simulator(folder, {"simulate", "--registers", kRegisters, "--slave", "4",
                                 "--rtu-over-tcp", "127.0.0.1:0"});
  const std::string marker = "on rtu-over-tcp 127.0.0.1:";
  ASSERT_TRUE(eventually([&] { return simulator.err().find(marker) != std::string::npos; }))
      << simulator.err();
  // One copy serves both the search and the pointer, so the offset fits the text it is applied to.
  const std::string err = simulator.err();
  const int port = std::atoi(err.c_str() + err.find(marker) + marker.size());
  TempFolder reader("smd-rtu-over-tcp-read");
  const HostRun read =
      run_host(reader, {"read", "--rtu-over-tcp", "127.0.0.1:" + std::to_string(port), "--slave",
                        "4", "--address", "0x0101", "--count", "2"});
  EXPECT_EQ(read.status, 0) << read.err;
  // Two registers from 0x0101 end at 0x0102, whose raw 0x04B0 is 1200 in decimal.
  EXPECT_NE(read.out.find("0x0102   0x04B0     1200     1200"), std::string::npos) << read.out;
  simulator.signal(SIGTERM);
  EXPECT_EQ(simulator.wait(), 0) << simulator.err();
}

}  // namespace
