// `smd-host write` for commissioning: nothing is written without --yes;
// registers and coils are written with the function their count calls for,
// read back and printed; a write the slave refuses, or one it acknowledges
// but does not keep, exits 1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/host_process.h"
#include "support/pymodbus_peer.h"

namespace {

using smd::sim::FaultPlan;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;

// Runs the host program as a child process against slaves that keep state between runs, and judges
// each run by its exit status, standard output and standard error. Tests on the fixture share a
// TCP simulator living in the test process, so they can also read its counters and set its faults;
// the others start a serial simulator, a pymodbus peer, or no slave at all. The text below is the
// simulators' register image: its ramp adds 5 to 0x0102 each round, so 1200 is followed by 1205.
const char kRegisterText[] =
    "{\"0x0101\": 1, \"0x0102\": 1200, \"0x0103\": 7, \"ramp\": {\"0x0102\": 5}, "
    "\"coils\": {\"0x0001\": 1}}";

// Takes the arguments by value because the command name is inserted in front of them. Each call
// has a temporary folder of its own, so whatever one run leaves for the next is held by the slave.
HostRun run_tool(const std::string& command, std::vector<std::string> args) {
  TempFolder folder("smd-write");
  args.insert(args.begin(), command);
  return run_host(folder, args);
}

// Members are destroyed in reverse order, so the simulator goes before the image and the folder it
// was set up from.
class WriteValues : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = RegisterImage::load(folder_.write("registers.json", kRegisterText));
    // Port 0 lets the system pick a free port, so the peer's address can only be put together once
    // the simulator is serving.
    simulator_ = QV520Simulator::serve_tcp(image_, 1, "127.0.0.1", 0);
    peer_ = "127.0.0.1:" + std::to_string(simulator_->tcp_port());
  }

  TempFolder folder_{"smd-write-registers"};
  RegisterImage image_;
  std::unique_ptr<QV520Simulator> simulator_;
  std::string peer_;
};

TEST_F(WriteValues, WithoutYesNothingIsWrittenAndTheCommandSaysWhatItWouldWrite) {
  const HostRun refused =
      run_tool("write", {"--tcp", peer_, "-s", "1", "-a", "0x0103", "--value", "500"});
  // Status 2 is also what bad arguments give; status 1 is kept for a write that was tried and
  // failed.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("smd-host write: would write 500 (0x01F4) to holding register 0x0103 "
                             "of slave 1 on TCP " +
                             peer_ + " (function 0x06); nothing written: add --yes to write"),
            std::string::npos)
      << refused.err;
  // The message alone would not prove it: the simulator must have seen no request at all, not even
  // a read.
  EXPECT_EQ(simulator_->stats().requests, 0u);
}

// One register or coil with its single-write function, several with the
// multiple-write one (the trace shows the request's function and
// addresses); each is read back and printed.
TEST_F(WriteValues, WritesWithTheFunctionItsCountCallsForAndPrintsWhatIsReadBack) {
  struct Case {
    std::vector<std::string> args;
    const char* request;  // unit, function, address, and the value or quantity
    // PEER stands for the address, which is known only at run time.
    const char* out;
  };
  // Negative values go out as two's complement: -2 is 65536 - 2 = 65534, or FF FE, and reads back
  // as both 65534 and -2. Functions 10 and 0F carry address, quantity and byte count before the
  // data. Coils are packed lowest bit first, so 1,0,1 is 1 + 4 = 05, while a single coil that is
  // set travels as FF 00.
  const Case cases[] = {
      {{"-a", "0x0103", "--value", "500"},
       "[01][06][01][03][01][F4]",
       "wrote 500 (0x01F4) to holding register 0x0103 of slave 1 on TCP PEER (function 0x06)\n"
       "read back:\n"
       "address  hex    unsigned   signed\n"
       "0x0103   0x01F4      500      500\n"},
      {{"-a", "0x0103", "--value", "-2,0x10"},
       "[01][10][01][03][00][02][04][FF][FE][00][10]",
       "wrote 65534 (0xFFFE), 16 (0x0010) to holding registers 0x0103..0x0104 of slave 1 on TCP "
       "PEER (function 0x10)\n"
       "read back:\n"
       "address  hex    unsigned   signed\n"
       "0x0103   0xFFFE    65534       -2\n"
       "0x0104   0x0010       16       16\n"},
      {{"--coils", "-a", "0x0005", "--value", "1"},
       "[01][05][00][05][FF][00]",
       "wrote 1 to coil 0x0005 of slave 1 on TCP PEER (function 0x05)\n"
       "read back:\n"
       "address  value\n"
       "0x0005   1\n"},
      {{"--coils", "-a", "0", "--value", "1,0,1"},
       "[01][0F][00][00][00][03][01][05]",
       "wrote 1, 0, 1 to coils 0x0000..0x0002 of slave 1 on TCP PEER (function 0x0F)\n"
       "read back:\n"
       "address  value\n"
       "0x0000   1\n"
       "0x0001   0\n"
       "0x0002   1\n"},
  };
  for (const Case& c : cases) {
    // The trace goes to standard error, which leaves standard output free to be compared whole.
    std::vector<std::string> args = {"--tcp", peer_, "-s", "1", "--yes", "--trace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun written = run_tool("write", args);
    std::string out = c.out;
    // Each expected text must hold PEER: without it find returns npos and replace throws.
    out.replace(out.find("PEER"), 4, peer_);
    EXPECT_EQ(written.status, 0) << c.request << "\n" << written.err;
    EXPECT_EQ(written.out, out) << c.request;
    EXPECT_NE(written.err.find(c.request), std::string::npos) << c.request << "\n" << written.err;
  }
}

// A written register keeps its value when the next round begins, where the
// registers that were not written take the image's values of that round.
TEST_F(WriteValues, AWrittenRegisterKeepsItsValueAcrossRounds) {
  const std::vector<std::string> round = {"--tcp", peer_, "-s", "1", "-a", "0x0101", "-c", "3"};
  ASSERT_EQ(run_tool("read", round).status, 0);
  ASSERT_EQ(
      run_tool("write", {"--tcp", peer_, "-s", "1", "-a", "0x0103", "--value", "42", "-y"}).status,
      0);
  // Taken after the write, so the difference below counts only what the second read starts.
  const std::uint64_t before = simulator_->round();
  const HostRun next = run_tool("read", round);
  EXPECT_EQ(simulator_->round(), before + 1);
  EXPECT_EQ(next.status, 0) << next.err;
  // 0x0102 has moved on by its ramp, 1200 + 5 = 1205, which shows that a new round began; 0x0103
  // holds the written 42 and not the image's 7.
  EXPECT_EQ(next.out,
            "address  hex    unsigned   signed\n"
            "0x0101   0x0001        1        1\n"
            "0x0102   0x04B5     1205     1205\n"
            "0x0103   0x002A       42       42\n");
}

// Over a serial line, with the short options.
TEST(WriteLine, WritesAndReadsBackOverASerialLine) {
  TempFolder folder("smd-write-line");
  // The link to the pty lies in the folder, which is declared first and so outlives the simulator.
  auto pty = QV520Simulator::serve_pty(
      RegisterImage::load(folder.write("registers.json", kRegisterText)), 3, folder.file("ttyS"));
  const std::vector<std::string> line = {"-p", folder.file("ttyS"), "-b", "9600", "-s", "3"};
  std::vector<std::string> registers = line;
  registers.insert(registers.end(), {"-a", "0x0200", "--value", "1,2", "-y"});
  const HostRun written = run_tool("write", registers);
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_NE(written.out.find("read back:\naddress  hex    unsigned   signed\n"
                             "0x0200   0x0001        1        1\n"
                             "0x0201   0x0002        2        2\n"),
            std::string::npos)
      << written.out;
  // The image sets coil 0x0001 to 1, so a 0 read back can only come from this write.
  std::vector<std::string> coil = line;
  coil.insert(coil.end(), {"--coils", "-a", "1", "--value", "0", "-y"});
  const HostRun cleared = run_tool("write", coil);
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_NE(cleared.out.find("read back:\naddress  value\n0x0001   0\n"), std::string::npos)
      << cleared.out;
}

// A slave that acknowledges a write but keeps its value (pymodbus, told to
// ignore writes): the read-back shows it, and the command fails.
TEST(WriteReadBack, AValueReadBackOtherThanTheOneWrittenExitsOne) {
  // Register 0x0010 starts at 7 and stays there whatever is written.
  PymodbusPeer peer("modbus_tcp_peer.py", {"127.0.0.1", "2", "--ignore-writes", "hr:0x0010=7"});
  ASSERT_NE(peer.port(), 0) << "pymodbus did not start";
  // Two values, so that one differs and one agrees: 9 meets the kept 7, while 0 matches what
  // 0x0011 already holds.
  const HostRun written = run_tool("write", {"--tcp", "127.0.0.1:" + std::to_string(peer.port()),
                                             "-s", "2", "-a", "0x0010", "--value", "9,0", "-y"});
  EXPECT_EQ(written.status, 1);
  // The table is printed on a mismatch too, with the values the slave really holds.
  EXPECT_NE(written.out.find("read back:\naddress  hex    unsigned   signed\n"
                             "0x0010   0x0007        7        7\n"
                             "0x0011   0x0000        0        0\n"),
            std::string::npos)
      << written.out;
  EXPECT_NE(written.err.find("slave 2, 0x0010: read back 7 (0x0007), not the 9 (0x0009) written"),
            std::string::npos)
      << written.err;
  // The second register reads back as written: no complaint about it.
  EXPECT_EQ(written.err.find("0x0011: read back"), std::string::npos) << written.err;
}

// pymodbus takes each of the four write functions as ours does.
TEST(WriteReadBack, ASlaveOfAnotherMakeKeepsWhatEachFunctionWrote) {
  PymodbusPeer peer("modbus_tcp_peer.py", {"127.0.0.1", "2"});
  ASSERT_NE(peer.port(), 0) << "pymodbus did not start";
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  // In order these call for functions 0x06, 0x10, 0x05 and 0x0F. The later write of each pair
  // covers the earlier one's address, so the reads below see only the longer lists. Nine coils
  // need a second data byte: the first eight pack to 0xD6, and the ninth goes alone into the next.
  const std::vector<std::vector<std::string>> writes = {
      {"-a", "0x0010", "--value", "9"},
      {"-a", "0x0010", "--value", "1,0xFFFF,-32768"},
      {"--coils", "-a", "4", "--value", "1"},
      {"--coils", "-a", "4", "--value", "0,1,1,0,1,0,1,1,1"},
  };
  for (const std::vector<std::string>& write : writes) {
    std::vector<std::string> args = {"--tcp", at, "-s", "2", "-y"};
    args.insert(args.end(), write.begin(), write.end());
    const HostRun written = run_tool("write", args);
    EXPECT_EQ(written.status, 0) << written.out << written.err;
  }
  // A separate run reads the values again, so the check does not rest on the write command's own
  // read-back. -32768 is stored as 0x8000, which is 32768 unsigned.
  const HostRun registers = run_tool("read", {"--tcp", at, "-s", "2", "-a", "0x0010", "-c", "3"});
  EXPECT_EQ(registers.out,
            "address  hex    unsigned   signed\n"
            "0x0010   0x0001        1        1\n"
            "0x0011   0xFFFF    65535       -1\n"
            "0x0012   0x8000    32768   -32768\n");
  const HostRun coils = run_tool("read", {"--tcp", at, "-s", "2", "-a", "4", "-c", "9", "--coils"});
  EXPECT_EQ(coils.out,
            "address  value\n0x0004   0\n0x0005   1\n0x0006   1\n0x0007   0\n0x0008   1\n"
            "0x0009   0\n0x000A   1\n0x000B   1\n0x000C   1\n");
}

TEST_F(WriteValues, AWriteTheSlaveRefusesExitsOne) {
  FaultPlan refusing;
  // A rate of 1.0 leaves nothing to chance: the write's first request is already refused.
  refusing.exception = 1.0;
  refusing.exception_code = 2;  // "illegal data address": an answer that ends the write
  simulator_->set_faults(refusing);
  const HostRun refused =
      run_tool("write", {"--tcp", peer_, "-s", "1", "-a", "0x0103", "--value", "5", "-y"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // One attempt, because an exception is an answer and is not retried. The match starts after the
  // peer's address, whose port changes from run to run.
  EXPECT_NE(refused.err.find(", slave 1: write of holding register 0x0103 failed after 1 attempt: "
                             "Illegal data address"),
            std::string::npos)
      << refused.err;
}

// No slave is needed, as the arguments are refused before a connection matters; a failed
// connection would not give status 2. Every case passes -y, since a missing confirmation exits 2
// as well.
TEST(WriteArguments, BadArgumentsExitTwoNamingTheSetting) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Several cases sit just past a limit: -32769 is one below the lowest signed value, and two
  // registers from 0xFFFF would need address 0x10000.
  const Case cases[] = {
      {{"--tcp", "127.0.0.1:1", "-s", "1-3", "-a", "0", "--value", "1", "-y"},
       "--slave 1-3: a write goes to one slave"},
      {{"--rtu-over-tcp", "127.0.0.1:1", "-s", "0", "-a", "0", "--value", "1", "-y"},
       "--slave 0: the broadcast address"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "--value", "70000", "-y"},
       "--value 70000: a register holds 0..65535"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "--value", "-32769", "-y"}, "--value -32769"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "--coils", "--value", "2", "-y"},
       "--value 2: a coil is written as 0 or 1"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0xFFFF", "--value", "1,2", "-y"},
       "runs past 0xFFFF"},
      {{"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "-y"}, "--value is required"},
  };
  for (const Case& c : cases) {
    const HostRun refused = run_tool("write", c.args);
    EXPECT_EQ(refused.status, 2) << c.message << "\n" << refused.err;
    // The status is the same for every refusal, so only the text shows that the intended check
    // fired.
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
  std::vector<std::string> many = {"--tcp", "127.0.0.1:1", "-s", "1", "-a", "0", "-y", "--value"};
  std::string values = "1";
  // The string already holds one value, so 123 more make 124. A write request has 6 bytes before
  // its data and may be 253 long: 123 registers give 252, 124 would give 254.
  for (int i = 1; i < 124; ++i) values += ",1";
  many.push_back(values);
  const HostRun too_many = run_tool("write", many);
  EXPECT_EQ(too_many.status, 2);
  EXPECT_NE(too_many.err.find("--value: 124 values; one write carries at most 123 holding "
                              "registers"),
            std::string::npos)
      << too_many.err;
}

}  // namespace
