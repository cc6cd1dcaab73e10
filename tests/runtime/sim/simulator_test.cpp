// The QV520 simulator as a master sees it: a plain libmodbus master on the
// simulator's pseudo-terminal or TCP port reads the register image, and each
// deliberate fault shows up as the error libmodbus reports for it.

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "config/config.h"
#include "qv520/fixed_point.h"
#include "sim/fault_plan.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/modbus_master.h"
#include "support/temp_folder.h"

namespace smd::sim {
namespace {

namespace fs = std::filesystem;
using modbus_master::kResponseTimeoutUs;
using modbus_master::Master;
using modbus_master::ReadResult;

// 0x0102 ramps up by 5 per round, 0x0300 down by 1 (wrapping below 0).
constexpr const char kImage[] = R"({
  "0x0101": 4660, "0x0102": 65534,
  "0x0300": 1, "0x0301": 43981, "0x031F": -2,
  "0x0500": 0, "0x0501": 1, "0x050C": 762, "0x050D": 61568,
  "1297": 65535,
  "ramp": {"0x0102": 5, "0x0300": -1}
})";

// The image is loaded before the folder object goes out of scope, and callers go on reading it
// afterwards, so an image has to hold its registers itself and cannot go back to the file.
RegisterImage test_image() {
  TempFolder folder;
  return RegisterImage::load(folder.write("registers.json", kImage));
}

// Works out the answer a read should bring from the same image the simulator serves, so the
// serving tests judge the transport and the round number, while the image's arithmetic is checked
// on its own. Start 0x0101, count 2, round 1 gives {4660, 3}: the first register has no ramp, the
// second is 65534 + 5 modulo 65536.
std::vector<std::uint16_t> expected_block(const RegisterImage& image, int start, int count,
                                          std::uint64_t round) {
  std::vector<std::uint16_t> values;
  for (int i = 0; i < count; ++i)
    values.push_back(image.value(static_cast<std::uint16_t>(start + i), round));
  return values;
}

// --- register file -----------------------------------------------------------

TEST(RegisterImage, ReadsValuesRampsAndRoundStart) {
  // Covers the number forms a file may use (hexadecimal and decimal keys, negative values) and the
  // ramp arithmetic, which wraps at 16 bits in both directions.
  const RegisterImage image = test_image();
  EXPECT_EQ(image.value(0x0101, 0), 4660);
  EXPECT_EQ(image.value(0x031F, 0), 0xFFFE);  // -2 as two's complement
  EXPECT_EQ(image.value(0x0511, 0), 0xFFFF);  // decimal key 1297
  EXPECT_EQ(image.value(0x0200, 7), 0);       // not named: 0 in every round
  EXPECT_EQ(image.value(0x0102, 0), 65534);
  EXPECT_EQ(image.value(0x0102, 1), 3);                 // 65534 + 5 wraps
  EXPECT_EQ(image.value(0x0300, 2), 0xFFFF);            // 1 - 2 wraps
  // Round 65537 adds 5 * 65537 = 327685, which is 5 modulo 65536, so the value equals that of
  // round 1. A product cut off too early, or one that saturated, would show here.
  EXPECT_EQ(image.value(0x0102, (1ull << 16) + 1), 3);  // the ramp is periodic mod 65536
  // The image names no "roundStart", so 0x0101 is what it reports unasked. The serving tests below
  // rely on this: a read that begins there is what they count as the start of a round.
  EXPECT_EQ(image.round_start(), 0x0101);
  // The end is exclusive: the highest register named is 0x0511, given as decimal 1297.
  EXPECT_EQ(image.end_address(), 0x0512u);

  Json::Value root;
  // An upper-case 0X prefix is accepted as well, and "roundStart" may be a plain number: 768 is
  // 0x0300. Going through from_json shows that an image can be built without a file.
  root["0X10"] = 7;
  root["roundStart"] = 768;
  const RegisterImage parsed = RegisterImage::from_json(root, "inline");
  EXPECT_EQ(parsed.value(0x10, 0), 7);
  EXPECT_EQ(parsed.round_start(), 0x0300);
}

TEST(RegisterImage, ExampleFileDecodesToSensibleValues) {
  const RegisterImage image =
      RegisterImage::load(std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json");
  // Each quantity is spread over four registers: one signed pair at 0x0500 + 2k and a second at
  // 0x050C + 2k, which the decoder combines. For k = 1 these are 0x0502/0x0503 and 0x050E/0x050F.
  // Swapping the two pairs, or the registers within one, changes the decoded number.
  const auto value = [&](int k) {
    return qv520::decode_fixed_point(
        qv520::signed_pair(image.value(0x0500 + 2 * k, 0), image.value(0x0501 + 2 * k, 0)),
        qv520::signed_pair(image.value(0x050C + 2 * k, 0), image.value(0x050D + 2 * k, 0)));
  };
  // Comparing floats for equality works here because all three expected values are whole numbers
  // that a float holds exactly.
  EXPECT_EQ(value(0), 1500.0f);
  EXPECT_EQ(value(1), 49250.0f);
  EXPECT_EQ(value(2), -2500.0f);
  // The example has to keep a ramp on 0x0102, so that somebody polling it sees a value change from
  // one round to the next.
  EXPECT_NE(image.value(0x0102, 0), image.value(0x0102, 1));
}

// One malformed file and what its refusal must say. The struct keeps bare pointers and owns
// nothing, so each text has to outlive the whole test run; literals do, and a text built at run
// time needs static storage.
struct BadFile {
  const char* name;
  const char* text;
  const char* location;  // "" when the fault has no place in the text
  const char* reason;
};

// Found by googletest through argument-dependent lookup, so it must stay in the namespace of
// BadFile. Without it a failing case would be described by the raw bytes of its pointers.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class BadRegisterFile : public testing::TestWithParam<BadFile> {};

// The message is checked in two parts: file and place must open it, while the reason may stand
// anywhere after that. An exception of another type than ConfigError is not caught here and fails
// the case.
TEST_P(BadRegisterFile, IsRefusedNamingFileLineAndFault) {
  TempFolder folder;
  const std::string path = folder.write("registers.json", GetParam().text);
  try {
    RegisterImage::load(path);
    FAIL() << "accepted: " << GetParam().text;
  } catch (const ConfigError& e) {
    const std::string message = e.what();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // "begins with" test. With an empty location it still requires the file's path and the colon
    // after it.
    EXPECT_EQ(message.rfind("register file " + path + ": " + GetParam().location, 0), 0u)
        << message;
    // An empty reason is found in every string, so those cases pin down the place but leave the
    // JSON parser's own wording free.
    EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
  }
}

// With the enclosing object this nests 65 levels deep. The brackets balance, so the text is
// well-formed JSON and depth is the thing left to object to.
std::string deep_nesting() {
  return "{\"ramp\": " + std::string(64, '[') + std::string(64, ']') + "}";
}
// A namespace-scope string rather than a temporary, because the DeepNesting case stores the
// pointer from c_str() and reads it when the test runs.
const std::string kDeepNesting = deep_nesting();

// For faults of meaning the column is that of the value, not of the key: in {"0x0101": 65536} the
// key opens at column 2 and the number at column 12. The two range cases sit just outside what 16
// bits hold, signed or unsigned: -32769 and 65536. "257" collides with "0x0101" because both spell
// the same address, which the parser's own duplicate check on key text cannot notice.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRegisterFile,
    testing::Values(
        BadFile{"TrailingGarbage", "{\"0x0101\": 1}\n}", "line 2, column 1", ""},
        BadFile{"DuplicateKey", "{\"0x0101\": 1,\n \"0x0101\": 2}", "line 2, column ",
                "Duplicate key"},
        BadFile{"SameRegisterTwoWays", "{\"0x0101\": 1,\n \"257\": 2}", "line 2, column 9",
                "register 0x0101 is given twice"},
        BadFile{"UnknownKey", "{\n  \"0x0101\": 1,\n  \"rampe\": {}\n}", "line 3, column 12",
                "unknown key \"rampe\""},
        BadFile{"AddressTooLarge", "{\"0x10000\": 1}", "line 1, column 13", "unknown key"},
        BadFile{"ValueTooLarge", "{\"0x0101\": 65536}", "line 1, column 12",
                "65536 does not fit a 16-bit register"},
        BadFile{"ValueTooNegative", "{\"0x0101\": -32769}", "line 1, column 12", "does not fit"},
        BadFile{"Fraction", "{\"0x0101\": 1.5}", "line 1, column 12", "expected an integer"},
        BadFile{"StringValue", "{\"0x0101\": \"1\"}", "line 1, column 12", "expected an integer"},
        BadFile{"RampNotObject", "{\"ramp\": 5}", "line 1, column 10",
                "\"ramp\": expected an object"},
        BadFile{"RampBadStep", "{\"ramp\": {\"0x0102\": 70000}}", "line 1, column 21",
                "\"ramp\": register 0x0102"},
        BadFile{"RoundStartNotAddress", "{\"roundStart\": \"start\"}", "line 1, column 16",
                "\"roundStart\""},
        BadFile{"CoilsNotObject", "{\"coils\": [1]}", "line 1, column 11",
                "\"coils\": expected an object of addresses and bits"},
        BadFile{"CoilNotABit", "{\"coils\": {\"0x0001\": 2}}", "line 1, column 22",
                "\"coils\": 0x0001: expected 0 or 1"},
        BadFile{"DiscreteInputBadAddress", "{\"discreteInputs\": {\"x\": 1}}", "line 1, column 26",
                "\"discreteInputs\": \"x\" is not a register address"},
        BadFile{"RootNotObject", "[1, 2]", "line 1, column 1", "expected an object"},
        BadFile{"Empty", "", "line 1, column 1", ""},
        BadFile{"DeepNesting", kDeepNesting.c_str(), "", "nested deeper than"}),
    [](const testing::TestParamInfo<BadFile>& test_info) {
      // The result becomes part of the test's name, where googletest takes letters, digits and
      // underscores and demands that names differ; a new case needs a name that keeps to this.
      return std::string(test_info.param.name);
    });

TEST(RegisterImage, MissingFileIsNamed) {
  TempFolder folder;
  // file() only forms a path here, where write() would also create the file, so nothing exists
  // under this name when the load runs.
  const std::string path = folder.file("absent.json");
  try {
    RegisterImage::load(path);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("register file " + path + ": cannot be opened"),
              std::string::npos)
        << e.what();
  }
}

// Runs `load` in a child process, so that a load that hangs fails the test
// after 10 s instead of hanging it: the message of the ConfigError it threw,
// or what went wrong.
std::string refusal_in_child(const std::function<void()>& load) {
  // The child reports through this pipe, since a fork shares no later memory changes with its
  // parent: out[0] is read by the parent, out[1] written by the child.
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // Sent when the load returns normally, so that a wrongly accepted file reaches the parent as
    // text that matches none of the expected refusals.
    std::string message = "(accepted)";
    try {
      load();
    } catch (const ConfigError& e) {
      message = e.what();
    }
    // The result is named just to satisfy compilers that warn when the result of write() is
    // dropped; the child has nobody else to tell if it fails.
    [[maybe_unused]] const ssize_t n = write(out[1], message.data(), message.size());
    // _exit ends the child without unwinding or exit handlers. A normal return would carry on
    // running the test in a second process, and a normal exit could flush googletest output
    // inherited from the parent a second time.
    _exit(0);
  }
  // As long as the parent holds its own copy of the writing end, read() cannot report end of file,
  // and the loop below would sit out its full wait after every child.
  close(out[1]);
  std::string message;
  pollfd fd{out[0], POLLIN, 0};
  char chunk[512];
  ssize_t n = 0;
  // The 10 s limit applies to each wait, not to the sum. The loop ends on a timeout, on an error,
  // or on the zero that read() returns once the child has exited and closed the pipe.
  while (poll(&fd, 1, 10000) > 0 && (n = read(out[0], chunk, sizeof chunk)) > 0) {
    message.append(chunk, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // A load that hangs has written nothing. The child must be killed before the wait below, which
  // would otherwise block for as long as the load does.
  if (message.empty()) {
    kill(child, SIGKILL);
    message = "(still waiting after 10 s)";
  }
  // Reaps the child, so that no zombie is left behind for each case.
  waitpid(child, nullptr, 0);
  return message;
}

// Opening a FIFO for reading normally blocks until a writer turns up, and here none does. The kind
// of file therefore has to be looked at before the load waits on it, for register files and config
// files alike.
TEST(JsonFiles, FifoIsRefusedInsteadOfWaitedOn) {
  TempFolder folder;
  const std::string fifo = folder.file("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The lambdas refer to the local path and folder instead of copying them, which works because
  // each is run inside this test, and the forked child has its own copy of the whole stack.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { RegisterImage::load(fifo); },
       "register file " + fifo + ": is a FIFO, not a regular file"},
      {[&] { smd::config::load_config(fifo); },
       "config file " + fifo + ": is a FIFO, not a regular file"},
      // A device that never ends is no register file either.
      {[] { RegisterImage::load("/dev/zero"); }, "register file /dev/zero: is a character device"},
      {[&] { RegisterImage::load(folder.file("")); }, "is a directory"}};
  for (const auto& [load, expected] : cases) {
    const std::string message = refusal_in_child(load);
    EXPECT_NE(message.find(expected), std::string::npos) << message;
  }
}

// --- serving -----------------------------------------------------------------

enum class Transport { pty, tcp, rtu_over_tcp };

// The switch has no default, so a compiler can warn about an enumerator that is not handled. The
// last transport breaks out to the final return, which gives every path a value; serve() and
// connect() below are built the same way.
const char* transport_name(Transport transport) {
  switch (transport) {
    case Transport::pty:
      return "Pty";
    case Transport::tcp:
      return "Tcp";
    case Transport::rtu_over_tcp:
      break;
  }
  return "RtuOverTcp";
}

void PrintTo(Transport transport, std::ostream* os) { *os << transport_name(transport); }

std::string transport_param_name(const testing::TestParamInfo<Transport>& info) {
  return transport_name(info.param);
}

// Shared by the suites that must hold on all three transports, so a transport added here runs
// through them without further changes.
const auto kEveryTransport =
    testing::Values(Transport::pty, Transport::tcp, Transport::rtu_over_tcp);

// Starts a simulator with the image as slave 1. Port 0 lets the system choose a free port, so
// tests running side by side do not collide; connect() asks the simulator which one it got.
std::unique_ptr<QV520Simulator> serve(Transport transport, const RegisterImage& image) {
  switch (transport) {
    case Transport::pty:
      return QV520Simulator::serve_pty(image, 1);
    case Transport::tcp:
      return QV520Simulator::serve_tcp(image, 1, "127.0.0.1", 0);
    case Transport::rtu_over_tcp:
      break;
  }
  // RTU over TCP is started from a list of slaves, so the single image is wrapped in a list of
  // one.
  std::vector<smd::sim::SimulatedSlave> one;
  one.push_back({1, image});
  return QV520Simulator::serve_rtu_over_tcp(std::move(one), "127.0.0.1", 0);
}

// The transport must be the one given to serve(): the framing differs even between the two that
// use a TCP port, and a pty simulator is reached by its device path instead. No slave is named, so
// the master talks to its default one, which has to be slave 1 for these tests to be answered.
Master connect(Transport transport, const QV520Simulator& simulator) {
  switch (transport) {
    case Transport::pty:
      return Master::rtu(simulator.device_path());
    case Transport::tcp:
      return Master::tcp(simulator.tcp_port());
    case Transport::rtu_over_tcp:
      break;
  }
  return Master::rtu_over_tcp(simulator.tcp_port());
}

class Serving : public testing::TestWithParam<Transport> {};

// Reads the image block by block over each transport. No block is asked for twice, so everything
// stays in round 0.
TEST_P(Serving, MasterReadsTheThreeBlocksOfTheImage) {
  const RegisterImage image = test_image();
  auto simulator = serve(GetParam(), image);
  Master master = connect(GetParam(), *simulator);

  // The first element spells out std::pair and thereby fixes the type of the list; the others can
  // then be bare braces. The last block ends at 0x0511, the highest register the image names.
  for (const auto& [start, count] : {std::pair{0x0101, 2}, {0x0300, 32}, {0x0500, 18}}) {
    const ReadResult read = master.read(start, count);
    ASSERT_EQ(read.rc, count) << std::hex << start << ": " << modbus_strerror(read.error);
    EXPECT_EQ(read.values, expected_block(image, start, count, 0)) << std::hex << start;
  }
  const SimulatorStats stats = simulator->stats();
  EXPECT_EQ(stats.requests, 3u);
  EXPECT_EQ(stats.answered, 3u);
  // Two different counts: stats().rounds counts reads at the round start, so one read gives 1,
  // while round() is the number of the current round and begins at 0.
  EXPECT_EQ(stats.rounds, 1u);
  EXPECT_EQ(simulator->round(), 0u);
}

// A new round begins when the round start is read after some other block has been read, not at
// every read of the round start.
TEST_P(Serving, RampsAdvanceOncePerRound) {
  const RegisterImage image = test_image();
  auto simulator = serve(GetParam(), image);
  Master master = connect(GetParam(), *simulator);

  // Register 0x0102 goes 65534, 3, 8 over the three rounds and 0x0300 goes 1, 0, 65535, so a round
  // too many or too few shows up as a wrong value in either block.
  for (std::uint64_t round = 0; round < 3; ++round) {
    // The first block asked for again before anything else (a master's
    // retry) is still this round: a late first answer matches the retry's.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const ReadResult head = master.read(0x0101, 2);
      ASSERT_EQ(head.rc, 2) << modbus_strerror(head.error);
      EXPECT_EQ(head.values, expected_block(image, 0x0101, 2, round)) << attempt;
    }
    // Reads inside the round see the same round, however often they come.
    for (int repeat = 0; repeat < 2; ++repeat) {
      const ReadResult table = master.read(0x0300, 32);
      ASSERT_EQ(table.rc, 32) << modbus_strerror(table.error);
      EXPECT_EQ(table.values, expected_block(image, 0x0300, 32, round));
    }
    EXPECT_EQ(simulator->round(), round);
  }
  EXPECT_EQ(simulator->stats().rounds, 6u);  // reads at the round start, retries included
}

TEST_P(Serving, ReadOutsideTheTableIsAnIllegalAddress) {
  auto simulator = serve(GetParam(), test_image());
  Master master = connect(GetParam(), *simulator);
  // The first of the two registers is still inside the table and the second, 0x0600, is not: one
  // register out of range refuses the whole read, with no partial answer.
  const ReadResult read = master.read(0x05FF, 2);
  EXPECT_EQ(read.rc, -1);
  EXPECT_EQ(read.error, EMBXILADD) << modbus_strerror(read.error);
  // Moved down by one, the same read ends on the last register of the table and succeeds, although
  // the image names neither address. The limit is thus the table's and not the image's
  // end_address().
  EXPECT_EQ(master.read(0x05FE, 2).rc, 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, Serving, kEveryTransport, transport_param_name);

// --- faults ------------------------------------------------------------------

struct FaultCase {
  const char* name;
  Transport transport;
  FaultPlan plan;
  int count;  // registers read
  int error;  // what the master's libmodbus reports
  std::uint64_t SimulatorStats::*counter;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Gives a plan in which one kind, chosen by pointer to member, has probability 1 and the others
// keep their defaults, so the outcome of each request is certain and does not depend on the seed.
FaultPlan only(double FaultPlan::*kind) {
  FaultPlan plan;
  plan.*kind = 1.0;
  return plan;
}

class Faults : public testing::TestWithParam<FaultCase> {};

// Every case runs the same course: two reads that must fail with the expected error, then one
// without faults that must succeed on the same connection.
TEST_P(Faults, MasterSeesTheFaultThenRecovers) {
  const FaultCase& c = GetParam();
  const RegisterImage image = test_image();
  auto simulator = serve(c.transport, image);
  Master master = connect(c.transport, *simulator);

  simulator->set_faults(c.plan);
  // The second attempt shows that what the first fault left behind, such as part of a frame, does
  // not turn the next error into a different one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ReadResult faulty = master.read(0x0300, c.count);
    EXPECT_EQ(faulty.rc, -1);
    EXPECT_EQ(faulty.error, c.error)
        << "got " << modbus_strerror(faulty.error) << ", expected " << modbus_strerror(c.error);
  }
  // The counter is a pointer to member, so each case names the statistic that belongs to its own
  // fault.
  EXPECT_EQ(simulator->stats().*c.counter, 2u);

  // An empty plan turns the faults off while the master stays connected.
  simulator->set_faults({});
  const ReadResult good = master.read(0x0300, c.count);
  ASSERT_EQ(good.rc, c.count) << modbus_strerror(good.error);
  // Still round 0: none of these reads touched the round start, so the ramp on 0x0300 has not
  // moved.
  EXPECT_EQ(good.values, expected_block(image, 0x0300, c.count, 0));
  const SimulatorStats stats = simulator->stats();
  EXPECT_EQ(stats.requests, 3u);
  // An answer counts as answered just when it is a proper one; exceptions and damaged frames are
  // requests, but not answers.
  EXPECT_EQ(stats.answered, 1u);
}

// One fault can surface as different errors. Half the registers in a complete frame is bad data,
// while a frame that is cut off leaves the master waiting until it times out, and damage to the
// CRC is recognised as such only where the framing has one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    testing::Values(
        FaultCase{"PtyNoAnswer", Transport::pty, only(&FaultPlan::no_answer), 32, ETIMEDOUT,
                  &SimulatorStats::no_answer},
        FaultCase{"PtyException", Transport::pty, only(&FaultPlan::exception), 32, EMBXSBUSY,
                  &SimulatorStats::exception},
        FaultCase{"PtyBadCrc", Transport::pty, only(&FaultPlan::bad_crc), 32, EMBBADCRC,
                  &SimulatorStats::bad_crc},
        FaultCase{"PtyShortAnswer", Transport::pty, only(&FaultPlan::short_answer), 32, EMBBADDATA,
                  &SimulatorStats::short_answer},
        // One register cannot be halved: the frame is cut short, and the master waits for the rest.
        FaultCase{"PtyCutFrame", Transport::pty, only(&FaultPlan::short_answer), 1, ETIMEDOUT,
                  &SimulatorStats::short_answer},
        FaultCase{"TcpNoAnswer", Transport::tcp, only(&FaultPlan::no_answer), 32, ETIMEDOUT,
                  &SimulatorStats::no_answer},
        FaultCase{"TcpException", Transport::tcp, only(&FaultPlan::exception), 32, EMBXSBUSY,
                  &SimulatorStats::exception},
        // TCP frames carry no CRC; the fault breaks the transaction id instead.
        FaultCase{"TcpBadCrc", Transport::tcp, only(&FaultPlan::bad_crc), 32, EMBBADDATA,
                  &SimulatorStats::bad_crc},
        FaultCase{"TcpShortAnswer", Transport::tcp, only(&FaultPlan::short_answer), 32, EMBBADDATA,
                  &SimulatorStats::short_answer},
        FaultCase{"RtuOverTcpNoAnswer", Transport::rtu_over_tcp, only(&FaultPlan::no_answer), 32,
                  ETIMEDOUT, &SimulatorStats::no_answer},
        FaultCase{"RtuOverTcpBadCrc", Transport::rtu_over_tcp, only(&FaultPlan::bad_crc), 32,
                  EMBBADCRC, &SimulatorStats::bad_crc},
        FaultCase{"RtuOverTcpShortAnswer", Transport::rtu_over_tcp, only(&FaultPlan::short_answer),
                  32, EMBBADDATA, &SimulatorStats::short_answer},
        // Precedence: with every fault certain, the first kind wins.
        FaultCase{"PtyFirstKindWins", Transport::pty, FaultPlan{0, 1, 1, 1, 1}, 32, EMBXSBUSY,
                  &SimulatorStats::exception}),
    [](const testing::TestParamInfo<FaultCase>& test_info) {
      return std::string(test_info.param.name);
    });

// A fault seen once can be brought back with its seed, request by request.
TEST(SimulatorFaults, SameSeedGivesTheSameFaults) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 0);
  Master master = Master::tcp(simulator->tcp_port());
  FaultPlan plan;
  plan.exception = 0.5;
  plan.seed = 42;
  // Setting the plan again restarts the random sequence from the seed, so two calls compare like
  // with like. The plan is captured by reference, which is how the change to seed 43 further down
  // reaches the next call.
  const auto pattern = [&] {
    simulator->set_faults(plan);
    std::string outcomes;
    for (int i = 0; i < 32; ++i) outcomes += master.read(0x0101, 2).rc == 2 ? '.' : 'X';
    return outcomes;
  };
  const std::string first = pattern();
  EXPECT_EQ(pattern(), first);
  // Both outcomes have to occur, or two equal patterns would prove nothing: a fault that always or
  // never struck would repeat itself as well.
  EXPECT_NE(first.find('X'), std::string::npos) << first;
  EXPECT_NE(first.find('.'), std::string::npos) << first;
  plan.seed = 43;
  EXPECT_NE(pattern(), first);
}

TEST(SimulatorFaults, ProbabilityOutsideZeroToOneIsRefused) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 0);
  FaultPlan plan;
  plan.bad_crc = 1.5;
  EXPECT_THROW(simulator->set_faults(plan), ConfigError);
  // NaN needs its own case because it compares false with everything: a check written as "below 0
  // or above 1" would let it through.
  plan.bad_crc = std::nan("");
  EXPECT_THROW(simulator->set_faults(plan), ConfigError);
}

// The sequence the first four kinds gave for seed 42, each at 0.2, before
// the stale-answer kinds existed: N no answer, E exception, C bad CRC, S
// short answer, L late, D duplicated, R dripping, H half-open.
constexpr const char kSeed42Sequence[] = "SEC.CENECS..SN.......EC.SCE...NNCSE.CN.C";

// Draws the faults without a simulator or a master, one letter per request, so the random sequence
// can be checked apart from any timing.
std::string draw_sequence(const FaultPlan& plan) {
  FaultDraw draw;
  draw.reset(plan);
  std::string out;
  // sizeof counts the terminating zero, hence the + 1: the loop makes 40 draws, one for each
  // character of the reference string.
  for (std::size_t i = 0; i + 1 < sizeof kSeed42Sequence; ++i) {
    switch (draw.next()) {
      case Fault::none:
        out += '.';
        break;
      case Fault::no_answer:
        out += 'N';
        break;
      case Fault::exception:
        out += 'E';
        break;
      case Fault::bad_crc:
        out += 'C';
        break;
      case Fault::short_answer:
        out += 'S';
        break;
      case Fault::late_reply:
        out += 'L';
        break;
      case Fault::duplicate:
        out += 'D';
        break;
      case Fault::drip:
        out += 'R';
        break;
      case Fault::half_open:
        out += 'H';
        break;
    }
  }
  return out;
}

// Recorded seeds have to keep their meaning when kinds are added: a plan that uses the first four
// alone must give the known string, and the newer kinds may fill just the places where it has a
// dot.
TEST(SimulatorFaults, StaleAnswerKindsLeaveTheFirstFoursSequenceAsItWas) {
  FaultPlan plan;
  plan.no_answer = plan.exception = plan.bad_crc = plan.short_answer = 0.2;
  plan.seed = 42;
  EXPECT_EQ(draw_sequence(plan), kSeed42Sequence);
  // All eight probabilities now add up to 4 * 0.2 + 4 * 0.3 = 2.0, so they cannot all be shares of
  // a single draw. The 24 letters of the reference must stay where they are, which leaves 16 dots
  // for the new kinds.
  plan.late_reply = plan.duplicate = plan.drip = plan.half_open = 0.3;
  const std::string with_stale = draw_sequence(plan);
  for (std::size_t i = 0; i < with_stale.size(); ++i) {
    if (kSeed42Sequence[i] != '.') {
      EXPECT_EQ(with_stale[i], kSeed42Sequence[i]) << "request " << i;
    }
  }
  // Each new kind must turn up at least once, otherwise the comparison above could pass without
  // the new kinds having had any effect.
  for (char kind : std::string("LDRH")) {
    EXPECT_NE(with_stale.find(kind), std::string::npos) << kind << " never drawn: " << with_stale;
  }
}

// Each step first puts the previous field back to a valid value, so that every refusal has a
// single cause.
TEST(SimulatorFaults, DelaysOutOfRangeAreRefused) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 0);
  FaultPlan plan;
  plan.late_ms = 0;
  EXPECT_THROW(simulator->set_faults(plan), ConfigError);
  plan.late_ms = 1000;
  plan.drip_ms = kMaxFaultDelayMs + 1;
  EXPECT_THROW(simulator->set_faults(plan), ConfigError);
  plan.drip_ms = 150;
  plan.half_open = -0.1;
  EXPECT_THROW(simulator->set_faults(plan), ConfigError);
}

// --- stale and slow answers --------------------------------------------------

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, which is not set back or forward with the system time, so the time
// limits below hold even if that changes.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes of the answer to a read of `count` registers.
int answer_length(Transport transport, int count) {
  // Around the register data, TCP has a 7-byte header, the function code and a byte count, 9 in
  // all; RTU has slave, function code, byte count and a 2-byte CRC, 5 in all. Two registers make
  // 13 bytes over TCP and 9 in either RTU framing.
  return transport == Transport::tcp ? 9 + 2 * count : 5 + 2 * count;
}

class StaleAnswers : public testing::TestWithParam<Transport> {};

// The delay is three times the master's response timeout, so the read is certain to have given up
// before the answer comes.
TEST_P(StaleAnswers, LateReplyComesWholeAfterTheMasterGaveUp) {
  auto simulator = serve(GetParam(), test_image());
  Master master = connect(GetParam(), *simulator);
  FaultPlan plan;
  plan.late_reply = 1;
  plan.late_ms = 3 * kResponseTimeoutUs / 1000;
  simulator->set_faults(plan);

  // Taken before the request goes out. The simulator starts its delay later than this, so the
  // lower bound on the elapsed time holds however slowly the test runs.
  const auto asked = Clock::now();
  EXPECT_EQ(master.read(0x0101, 2).error, ETIMEDOUT);
  // The full length shows that the late answer arrives whole, which is what makes it dangerous to
  // a master: it could pass for the answer to the next request.
  EXPECT_EQ(master.receive_stale(10000000), answer_length(GetParam(), 2));
  EXPECT_GE(ms_since(asked), plan.late_ms);
  EXPECT_EQ(simulator->stats().late_reply, 1u);
}

TEST_P(StaleAnswers, DuplicatedReplyLeavesACopyOnTheLine) {
  const RegisterImage image = test_image();
  auto simulator = serve(GetParam(), image);
  Master master = connect(GetParam(), *simulator);
  FaultPlan plan;
  plan.duplicate = 1;
  simulator->set_faults(plan);

  // The first copy satisfies the read as usual; the second is left unread, and its length is
  // checked next.
  const ReadResult read = master.read(0x0300, 4);
  ASSERT_EQ(read.rc, 4) << modbus_strerror(read.error);
  EXPECT_EQ(read.values, expected_block(image, 0x0300, 4, 0));
  EXPECT_EQ(master.receive_stale(5000000), answer_length(GetParam(), 4));
  EXPECT_EQ(simulator->stats().duplicate, 1u);
}

// Two halves of one rule: the gap between bytes decides whether the master holds on, not the time
// the whole answer takes.
TEST_P(StaleAnswers, DrippingReplyHoldsAMasterWhoseByteTimeoutItKeepsUnder) {
  const RegisterImage image = test_image();
  auto simulator = serve(GetParam(), image);
  Master master = connect(GetParam(), *simulator);
  FaultPlan plan;
  plan.drip = 1;
  // A third of the response timeout leaves room for a late wake-up on a busy machine before a gap
  // grows past the limit.
  plan.drip_ms = static_cast<int>(kResponseTimeoutUs / 1000 / 3);
  simulator->set_faults(plan);

  // Each byte comes within the byte timeout: the read succeeds, slowly.
  const auto asked = Clock::now();
  const ReadResult slow = master.read(0x0101, 2);
  ASSERT_EQ(slow.rc, 2) << modbus_strerror(slow.error);
  EXPECT_EQ(slow.values, expected_block(image, 0x0101, 2, 0));
  // An answer of n bytes has n - 1 gaps: 8 for the 9 bytes of an RTU answer, 12 for the 13 bytes
  // over TCP.
  EXPECT_GE(ms_since(asked), (answer_length(GetParam(), 2) - 1) * plan.drip_ms);

  // Bytes further apart than the byte timeout: the master gives up midway.
  plan.drip_ms = static_cast<int>(2 * kResponseTimeoutUs / 1000);
  simulator->set_faults(plan);
  EXPECT_EQ(master.read(0x0101, 1).error, ETIMEDOUT);
  // Both reads count, so a drip is recorded even when the master walks away before its end.
  EXPECT_EQ(simulator->stats().drip, 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StaleAnswers, kEveryTransport, transport_param_name);

// Stopping must interrupt the wait between two bytes. The 13-byte answer has 12 gaps of 5 s, and a
// stop that waited for the answer to finish would hang for that minute.
TEST(SimulatorFaults, StopEndsADripMidway) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 0);
  Master master = Master::tcp(simulator->tcp_port());
  FaultPlan plan;
  plan.drip = 1;
  plan.drip_ms = 5000;  // a minute for the whole answer
  simulator->set_faults(plan);
  EXPECT_EQ(master.read(0x0101, 2).error, ETIMEDOUT);
  const auto stopping = Clock::now();
  simulator->stop();
  // The limit is below a single gap of 5 s, so a stop that merely sat out the current gap would
  // generally miss it too.
  EXPECT_LT(ms_since(stopping), 4000.0);
}

TEST(SimulatorFaults, HalfOpenTcpConnectionIsNeverAnsweredAgainWhileNewOnesAre) {
  const RegisterImage image = test_image();
  auto simulator = QV520Simulator::serve_tcp(image, 1, "127.0.0.1", 0);
  // Connected before the plan is set; the fault then strikes the first request on this connection.
  Master stuck = Master::tcp(simulator->tcp_port());
  FaultPlan plan;
  plan.half_open = 1;
  simulator->set_faults(plan);
  EXPECT_EQ(stuck.read(0x0101, 2).error, ETIMEDOUT);

  simulator->set_faults({});
  EXPECT_EQ(stuck.read(0x0101, 2).error, ETIMEDOUT);  // still open, still silent
  // The faults were cleared before this connection was made, and silence belongs to the old
  // connection, not to the simulator as a whole.
  Master fresh = Master::tcp(simulator->tcp_port());
  const ReadResult read = fresh.read(0x0300, 4);
  ASSERT_EQ(read.rc, 4) << modbus_strerror(read.error);
  EXPECT_EQ(read.values, expected_block(image, 0x0300, 4, 0));
  const SimulatorStats stats = simulator->stats();
  EXPECT_EQ(stats.half_open, 1u);
  EXPECT_EQ(stats.requests, 2u);  // a silent connection's requests reach no slave
}

// A serial line has no second connection to turn to, so silence that outlasted the fault would
// make the line useless; it ends with the plan.
TEST(SimulatorFaults, HalfOpenOnAPtyIsOneUnansweredRequest) {
  auto simulator = QV520Simulator::serve_pty(test_image(), 1);
  Master master = Master::rtu(simulator->device_path());
  FaultPlan plan;
  plan.half_open = 1;
  simulator->set_faults(plan);
  EXPECT_EQ(master.read(0x0101, 2).error, ETIMEDOUT);
  simulator->set_faults({});
  EXPECT_EQ(master.read(0x0101, 2).rc, 2);
}

// --- several slaves on one line or endpoint ----------------------------------

// Differs from test_image() in the first register of a round.
RegisterImage other_image() {
  // Register 0x0101 holds 17 here against 4660 in the other image, so a single read tells which
  // slave answered. There is no ramp, so its values stay the same in every round.
  TempFolder folder;
  return RegisterImage::load(folder.write("other.json", R"({"0x0101": 17, "0x0300": 5})"));
}

// Slave 2 is put first on purpose: the list of slaves the simulator reports is expected in
// ascending order, not in the order given.
std::vector<SimulatedSlave> two_slaves() {
  std::vector<SimulatedSlave> slaves;
  slaves.push_back({2, other_image()});
  slaves.push_back({1, test_image()});
  return slaves;
}

class SeveralSlaves : public testing::TestWithParam<Transport> {};

// Each slave keeps its own registers, round number and statistics, although all requests come over
// one connection from one master.
TEST_P(SeveralSlaves, EachSlaveAnswersFromItsOwnRegistersAndRounds) {
  const bool pty = GetParam() == Transport::pty;
  auto simulator = pty ? QV520Simulator::serve_pty(two_slaves())
                       : QV520Simulator::serve_tcp(two_slaves(), "127.0.0.1", 0);
  EXPECT_EQ(simulator->slaves(), (std::vector<int>{1, 2}));
  Master master = connect(GetParam(), *simulator);

  // Folds value and error into one number: registers are 0 to 65535, so a negative result can only
  // be an error code.
  const auto first_register = [&](int slave) {
    master.set_slave(slave);
    const ReadResult read = master.read(0x0101, 1);
    return read.rc == 1 ? static_cast<int>(read.values[0]) : -read.error;
  };
  EXPECT_EQ(first_register(1), 4660);
  EXPECT_EQ(first_register(2), 17);
  // Nobody is slave 3: silence on a line, a gateway's exception over TCP.
  EXPECT_EQ(first_register(3), pty ? -ETIMEDOUT : -EMBXGTAR);
  // With two slaves "any unit" names none of them.
  if (!pty) {
    EXPECT_EQ(first_register(0xFF), -EMBXGTAR);
  }
  // A round read on past its first block: the next first block begins a
  // new round, per slave.
  for (int slave : {1, 2}) {
    master.set_slave(slave);
    EXPECT_EQ(master.read(0x0300, 1).rc, 1) << slave;
  }
  // The request for slave 3 was not taken for anyone's answer.
  EXPECT_EQ(first_register(1), 4660);
  EXPECT_EQ(first_register(2), 17);

  EXPECT_EQ(simulator->round(1), 1u);
  EXPECT_EQ(simulator->round(2), 1u);
  // Each slave had 0x0101, 0x0300 and 0x0101 again, three requests. Those for slave 3 and for 0xFF
  // belong to nobody and are missing from the total of 6 as well.
  EXPECT_EQ(simulator->stats(1).requests, 3u);
  EXPECT_EQ(simulator->stats(2).requests, 3u);
  EXPECT_EQ(simulator->stats().requests, 6u);
  // Asking for a slave that is not served is an error, not a set of zeros.
  EXPECT_THROW(simulator->stats(3), ConfigError);
}

// set_faults() takes no slave number, so the plan must strike each slave separately and be counted
// with the one it struck.
TEST_P(SeveralSlaves, OnePlanAppliesToEverySlave) {
  const bool pty = GetParam() == Transport::pty;
  auto simulator = pty ? QV520Simulator::serve_pty(two_slaves())
                       : QV520Simulator::serve_tcp(two_slaves(), "127.0.0.1", 0);
  Master master = connect(GetParam(), *simulator);
  FaultPlan plan;
  plan.exception = 1;
  simulator->set_faults(plan);
  for (int slave : {1, 2}) {
    master.set_slave(slave);
    EXPECT_EQ(master.read(0x0101, 1).error, EMBXSBUSY) << "slave " << slave;
  }
  EXPECT_EQ(simulator->stats(1).exception, 1u);
  EXPECT_EQ(simulator->stats(2).exception, 1u);
}

// RTU over TCP is left out because the tests treat everything that is not a pty as Modbus TCP:
// they start serve_tcp() for it and expect a gateway's exception for a missing slave.
INSTANTIATE_TEST_SUITE_P(Transports, SeveralSlaves, testing::Values(Transport::pty, Transport::tcp),
                         [](const testing::TestParamInfo<Transport>& test_info) {
                           return test_info.param == Transport::pty ? "Pty" : "Tcp";
                         });

TEST(SimulatorAddressing, RtuBroadcastWriteReachesEverySlaveAndIsNotAnswered) {
  auto simulator = QV520Simulator::serve_pty(two_slaves());
  Master master = Master::rtu(simulator->device_path());
  master.set_slave(MODBUS_BROADCAST_ADDRESS);
  // The result is not looked at, since a broadcast gets no answer to judge it by; the reads that
  // follow show whether it arrived. The images hold 5 and 1 in this register, so 77 can only come
  // from the write.
  master.write(0x0300, 77);
  for (int slave : {1, 2}) {
    master.set_slave(slave);
    const ReadResult read = master.read(0x0300, 1);
    ASSERT_EQ(read.rc, 1) << "slave " << slave << ": " << modbus_strerror(read.error);
    EXPECT_EQ(read.values[0], 77) << "slave " << slave;
  }
}

// --- addressing and links ----------------------------------------------------

TEST(SimulatorAddressing, RtuRequestsForAnotherSlaveAreIgnored) {
  // Slave 7 is the only one on the line, so slave 8 stands for some other device. The inner scope
  // closes the stranger's end before the second master opens the line.
  auto simulator = QV520Simulator::serve_pty(test_image(), 7);
  {
    Master stranger = Master::rtu(simulator->device_path(), 8);
    EXPECT_EQ(stranger.read(0x0101, 2).error, ETIMEDOUT);
  }
  // The next request is answered: it is not taken for the other slave's reply.
  Master master = Master::rtu(simulator->device_path(), 7);
  EXPECT_EQ(master.read(0x0101, 2).rc, 2);
  // The stranger's request is not counted: statistics cover what was addressed to a slave served
  // here.
  EXPECT_EQ(simulator->stats().requests, 1u);
}

// RTU frames over TCP are addressed as on a serial line: a request for a
// slave nobody serves gets no answer, and the next one is answered.
TEST(SimulatorAddressing, RtuOverTcpRequestsForAnotherSlaveAreIgnored) {
  // Two slaves, neither of them the 8 that the master first asks for, so silence cannot come from
  // having a single slave to fall back on.
  std::vector<smd::sim::SimulatedSlave> slaves;
  slaves.push_back({3, test_image()});
  slaves.push_back({7, test_image()});
  auto simulator = QV520Simulator::serve_rtu_over_tcp(std::move(slaves), "127.0.0.1", 0);
  Master master = Master::rtu_over_tcp(simulator->tcp_port(), 8);
  EXPECT_EQ(master.read(0x0101, 2).error, ETIMEDOUT);
  for (const int slave : {7, 3}) {
    master.set_slave(slave);
    EXPECT_EQ(master.read(0x0101, 2).rc, 2) << "slave " << slave;
    // One answer each shows that neither slave took over the unanswered request or one meant for
    // the other.
    EXPECT_EQ(simulator->stats(slave).answered, 1u) << "slave " << slave;
  }
}

TEST(SimulatorAddressing, TcpRequestsForAnotherUnitGetGatewayTargetFailed) {
  // The name "localhost" is accepted as a host, not just a numeric loopback address.
  auto simulator = QV520Simulator::serve_tcp(test_image(), 7, "localhost", 0);
  EXPECT_EQ(Master::tcp(simulator->tcp_port(), 8).read(0x0101, 2).error, EMBXGTAR);
  EXPECT_EQ(Master::tcp(simulator->tcp_port(), 7).read(0x0101, 2).rc, 2);
  // 0xFF means "any unit" over TCP. With a single slave it is clear who is meant, so the read
  // succeeds; with two it is refused, as the tests with several slaves show.
  EXPECT_EQ(Master::tcp(simulator->tcp_port(), 0xFF).read(0x0101, 2).rc, 2);
}

// What the caller got wrong is a ConfigError, and what the system refuses is a TransportError, so
// a caller can tell a bad setting from a failed attempt.
TEST(SimulatorAddressing, RefusesSlavesAndHostsItCannotServe) {
  // Modbus slave addresses run from 1 to 247: 0 is the broadcast address and 248 the first one
  // past the range.
  EXPECT_THROW(QV520Simulator::serve_pty(test_image(), 0), ConfigError);
  EXPECT_THROW(QV520Simulator::serve_pty(test_image(), 248), ConfigError);
  // Listening on all interfaces and on a named remote host are both refused before any socket
  // work.
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "0.0.0.0", 0), ConfigError);
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "example.org", 0), ConfigError);
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 70000), ConfigError);
  // A well-formed address this machine does not have cannot be listened on.
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "192.0.2.1", 0), TransportError);
  EXPECT_THROW(QV520Simulator::serve_pty(std::vector<SimulatedSlave>{}), ConfigError);
  std::vector<SimulatedSlave> twice = two_slaves();
  // The list already holds a slave 2, and two slaves with one address could not be told apart by a
  // request.
  twice.push_back({2, test_image()});
  EXPECT_THROW(QV520Simulator::serve_tcp(std::move(twice), "127.0.0.1", 0), ConfigError);
}

TEST(SimulatorLink, PtyLinkIsReplacedWhenStaleAndRemovedOnStop) {
  TempFolder folder;
  const std::string link = folder.file("qv520");
  // What a killed simulator leaves: a link to a line that is gone.
  ASSERT_EQ(symlink(folder.file("gone").c_str(), link.c_str()), 0);
  // The link left behind points at nothing, so it may be taken over without harm to anyone.
  auto simulator = QV520Simulator::serve_pty(test_image(), 1, link);
  EXPECT_EQ(simulator->device_path(), link);
  EXPECT_EQ(fs::read_symlink(link).string().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(Master::rtu(link).read(0x0101, 2).rc, 2);
  simulator->stop();
  // A second stop must do no harm, since a caller may stop explicitly more than once.
  simulator->stop();
  // symlink_status looks at the link itself. A plain exists(link) follows it and would be false
  // for a link left dangling too, so the check would pass without the link having been removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(SimulatorLink, SecondSimulatorOnAnExistingLinkIsRefused) {
  TempFolder folder;
  const std::string link = folder.file("qv520");
  auto first = QV520Simulator::serve_pty(test_image(), 1, link);
  // Remembered so that the failed second start can be shown to have left the link exactly as it
  // was.
  const fs::path line = fs::read_symlink(link);
  try {
    QV520Simulator::serve_pty(other_image(), 2, link);
    FAIL() << "a second simulator took over " << link;
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("pty link " + link + ": already exists and points at " +
                                         line.string()),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(fs::read_symlink(link), line);
  Master master = Master::rtu(link);
  const ReadResult read = master.read(0x0101, 1);
  ASSERT_EQ(read.rc, 1) << modbus_strerror(read.error);
  // 4660 is the first simulator's value; the one that was refused would have answered 17.
  EXPECT_EQ(read.values[0], 4660);

  // Its own simulator still moves it to a new line.
  first->reopen_link();
  EXPECT_NE(fs::read_symlink(link), line);
  EXPECT_EQ(Master::rtu(link).read(0x0101, 1).rc, 1);

  // A link to something that exists is not taken for a stale one either.
  const std::string other = folder.file("other");
  // /dev/null exists but is no simulator's line, so the rule is whether the target exists, not
  // what it is.
  ASSERT_EQ(symlink("/dev/null", other.c_str()), 0);
  EXPECT_THROW(QV520Simulator::serve_pty(test_image(), 1, other), TransportError);
  EXPECT_EQ(fs::read_symlink(other), "/dev/null");
}

TEST(SimulatorLink, PtyLinkNeverReplacesAFile) {
  TempFolder folder;
  // An ordinary file in the place of the link must survive with its contents, which are read back
  // below to rule out that it was truncated or recreated.
  const std::string file = folder.write("precious", "keep me");
  EXPECT_THROW(QV520Simulator::serve_pty(test_image(), 1, file), TransportError);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(SimulatorLink, PtyReopenHangsUpTheOldLineAndServesTheNewOne) {
  TempFolder folder;
  const std::string link = folder.file("qv520");
  auto simulator = QV520Simulator::serve_pty(test_image(), 1, link);
  const fs::path before = fs::read_symlink(link);
  // This master opened the old line by way of the link. Moving the link does not move a descriptor
  // that is already open, so the old line has to be hung up for the master to notice.
  Master old_master = Master::rtu(link);
  ASSERT_EQ(old_master.read(0x0101, 2).rc, 2);

  simulator->reopen_link();
  EXPECT_NE(fs::read_symlink(link), before);
  // Just the failure is checked, not its error code, as a hung-up line may be reported in more
  // than one way.
  EXPECT_EQ(old_master.read(0x0101, 2).rc, -1);
  const ReadResult read = Master::rtu(link).read(0x0101, 2);
  EXPECT_EQ(read.rc, 2) << modbus_strerror(read.error);
}

TEST(SimulatorLink, TcpReopenDropsConnectionsAndKeepsListening) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 0);
  Master old_master = Master::tcp(simulator->tcp_port());
  ASSERT_EQ(old_master.read(0x0101, 2).rc, 2);
  simulator->reopen_link();
  // The old connection is dropped rather than left silent, so its master has to connect again, as
  // the next line does with a new one.
  EXPECT_EQ(old_master.read(0x0101, 2).rc, -1);
  EXPECT_EQ(Master::tcp(simulator->tcp_port()).read(0x0101, 2).rc, 2);
}

}  // namespace
}  // namespace smd::sim
