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

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qv520/fixed_point.h"
#include "app/commands.h"
#include "base/errors.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"

namespace smd_runtime {
namespace {

namespace fs = std::filesystem;

// Small, so that the fault cases that make the master wait stay quick.
constexpr std::uint32_t kResponseTimeoutUs = 200000;

// What one read gave. The error holds the errno of a failed read and is 0 after a good one, so a
// later call that changes errno cannot disturb it.
struct ReadResult {
  int rc = 0;
  int error = 0;
  std::vector<std::uint16_t> values;
};

// A libmodbus master, connected on construction.
class Master {
 public:
  // 9600 baud, no parity, 8 data bits and 1 stop bit.
  static Master rtu(const std::string& device, int slave = 1) {
    return Master(modbus_new_rtu(device.c_str(), 9600, 'N', 8, 1), slave, device);
  }
  static Master tcp(int port, int unit = 1) {
    return Master(modbus_new_tcp("127.0.0.1", port), unit, "127.0.0.1:" + std::to_string(port));
  }

  // Returns the number of registers read, or -1 with the cause. The values are sized before the
  // call because libmodbus writes straight into the buffer; after a failure they must not be
  // relied on.
  ReadResult read(int address, int count) {
    ReadResult result;
    result.values.assign(static_cast<std::size_t>(count), 0);
    errno = 0;
    result.rc = modbus_read_registers(ctx_.get(), address, count, result.values.data());
    // Taken right after the call, before anything else can overwrite errno.
    result.error = result.rc < 0 ? errno : 0;
    return result;
  }

 private:
  // The connection is closed first because modbus_free releases only the context and leaves the
  // descriptor open.
  struct Free {
    void operator()(modbus_t* ctx) const {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  };

  // The context is owned from the initializer list on, so it is closed and freed even when one of
  // the checks below throws.
  Master(modbus_t* ctx, int slave, const std::string& where) : ctx_(ctx) {
    if (!ctx_) throw std::runtime_error("cannot create a master for " + where);
    modbus_set_slave(ctx_.get(), slave);
    // 0 s and 200000 microseconds, so a request without an answer costs about 0.2 s. The byte
    // timeout below limits the gap inside an answer in the same way, which the cut frame needs.
    modbus_set_response_timeout(ctx_.get(), 0, kResponseTimeoutUs);
    modbus_set_byte_timeout(ctx_.get(), 0, kResponseTimeoutUs);
    if (modbus_connect(ctx_.get()) != 0) {
      throw std::runtime_error("cannot connect to " + where + ": " + modbus_strerror(errno));
    }
  }

  std::unique_ptr<modbus_t, Free> ctx_;
};

// A folder that lives as long as the object. Files written through it vanish with it, so the
// object must outlive whatever still opens them.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "simulator_test.XXXXXX").string();
    // mkdtemp writes the final name into the string's own buffer, so the pattern is a non-const
    // string that is copied to the path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code does not throw for a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string path = (path_ / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when its path is returned.
    std::ofstream(path) << text;
    return path;
  }
  // Only builds the name and creates nothing, for links that are still to be made and files that
  // must be absent.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// 0x0102 ramps up by 5 per round, 0x0300 down by 1 (wrapping below 0).
constexpr const char kImage[] = R"({
  "0x0101": 4660, "0x0102": 65534,
  "0x0300": 1, "0x0301": 43981, "0x031F": -2,
  "0x0500": 0, "0x0501": 1, "0x050C": 762, "0x050D": 61568,
  "1297": 65535,
  "ramp": {"0x0102": 5, "0x0300": -1}
})";

// The folder is deleted on return, so the image has to hold everything it read and must not go
// back to the file.
RegisterImage test_image() {
  TempDir dir;
  return RegisterImage::load(dir.file("registers.json", kImage));
}

// What a master should get for these registers in a given round, taken from the image itself. The
// serving tests thus check the transport and the round, while the values as such are checked by
// the RegisterImage tests.
std::vector<std::uint16_t> expected_block(const RegisterImage& image, int start, int count,
                                          std::uint64_t round) {
  std::vector<std::uint16_t> values;
  for (int i = 0; i < count; ++i)
    values.push_back(image.value(static_cast<std::uint16_t>(start + i), round));
  return values;
}

// --- register file -----------------------------------------------------------

TEST(RegisterImage, ReadsValuesRampsAndRoundStart) {
  // Covers both key forms and the 16-bit arithmetic of the ramps. Values may be written signed or
  // unsigned, and a ramp adds its step once per round modulo 65536.
  const RegisterImage image = test_image();
  EXPECT_EQ(image.value(0x0101, 0), 4660);
  EXPECT_EQ(image.value(0x031F, 0), 0xFFFE);  // -2 as two's complement
  // 1297 is 5 * 256 + 17, which is 0x0511.
  EXPECT_EQ(image.value(0x0511, 0), 0xFFFF);  // decimal key 1297
  EXPECT_EQ(image.value(0x0200, 7), 0);       // not named: 0 in every round
  EXPECT_EQ(image.value(0x0102, 0), 65534);
  EXPECT_EQ(image.value(0x0102, 1), 3);                 // 65534 + 5 wraps
  EXPECT_EQ(image.value(0x0300, 2), 0xFFFF);            // 1 - 2 wraps
  EXPECT_EQ(image.value(0x0102, (1ull << 16) + 1), 3);  // the ramp is periodic mod 65536
  EXPECT_EQ(image.round_start(), 0x0101);
  // One past the highest register named, which is 0x0511.
  EXPECT_EQ(image.end_address(), 0x0512u);

  Json::Value root;
  // The prefix may be written with a capital X, and 768 below shows that the round start may be
  // given as a number: 768 is 0x0300.
  root["0X10"] = 7;
  root["roundStart"] = 768;
  const RegisterImage parsed = RegisterImage::from_json(root, "inline");
  EXPECT_EQ(parsed.value(0x10, 0), 7);
  EXPECT_EQ(parsed.round_start(), 0x0300);
}

TEST(RegisterImage, ExampleFileDecodesToSensibleValues) {
  const RegisterImage image =
      RegisterImage::load(std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json");
  // Puts value k together from two register pairs, one in each half of the block at 0x0500. For k
  // = 2 these are 0x0504/0x0505 and 0x0510/0x0511, the last pair of the 18 registers, so k runs
  // from 0 to 2.
  const auto value = [&](int k) {
    return qv520::decode_fixed_point(
        qv520::signed_pair(image.value(0x0500 + 2 * k, 0), image.value(0x0501 + 2 * k, 0)),
        qv520::signed_pair(image.value(0x050C + 2 * k, 0), image.value(0x050D + 2 * k, 0)));
  };
  // These whole numbers are exact in a float, so equality needs no tolerance.
  EXPECT_EQ(value(0), 1500.0f);
  EXPECT_EQ(value(1), 49250.0f);
  EXPECT_EQ(value(2), -2500.0f);
  // The example must contain a ramp here, so that a user who tries it sees a value change between
  // rounds.
  EXPECT_NE(image.value(0x0102, 0), image.value(0x0102, 1));
}

// The location must follow directly after the path in the message, while the reason may stand
// anywhere. An empty reason checks nothing beyond the location.
struct BadFile {
  const char* name;
  const char* text;
  const char* location;  // "" when the fault has no place in the text
  const char* reason;
};

// googletest finds this by its parameter type and prints the name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class BadRegisterFile : public testing::TestWithParam<BadFile> {};

TEST_P(BadRegisterFile, IsRefusedNamingFileLineAndFault) {
  TempDir dir;
  const std::string path = dir.file("registers.json", GetParam().text);
  try {
    RegisterImage::load(path);
    FAIL() << "accepted: " << GetParam().text;
  } catch (const ConfigError& e) {
    const std::string message = e.what();
    // rfind from position 0 succeeds only at the very start, so this checks that the message
    // begins with the file and the place.
    EXPECT_EQ(message.rfind("register file " + path + ": " + GetParam().location, 0), 0u)
        << message;
    EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
  }
}

// 64 arrays inside the root object make 65 levels, all closed correctly, so the depth is the only
// fault.
std::string deep_nesting() {
  return "{\"ramp\": " + std::string(64, '[') + std::string(64, ']') + "}";
}
// BadFile keeps only a pointer to the text. A string with static lifetime keeps that pointer valid
// while the tests run; a temporary would leave it dangling.
const std::string kDeepNesting = deep_nesting();

// For a bad key or value the column is that of the value, not the key. In {"0x0101": 65536} the
// key takes columns 2 to 9, the colon 10 and the space 11, so the value starts at 12. The key
// "257" clashes with "0x0101" because both name register 257, so duplicates are found by address
// and not only by spelling.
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
        BadFile{"RootNotObject", "[1, 2]", "line 1, column 1", "expected an object"},
        BadFile{"Empty", "", "line 1, column 1", ""},
        BadFile{"DeepNesting", kDeepNesting.c_str(), "", "nested deeper than"}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// A file that cannot be opened has no line or column, so the reason follows the path directly.
TEST(RegisterImage, MissingFileIsNamed) {
  TempDir dir;
  const std::string path = dir.path("absent.json");
  try {
    RegisterImage::load(path);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("register file " + path + ": cannot be opened"),
              std::string::npos)
        << e.what();
  }
}

// --- serving -----------------------------------------------------------------

enum class Transport { pty, tcp };

void PrintTo(Transport transport, std::ostream* os) {
  *os << (transport == Transport::pty ? "pty" : "tcp");
}

// Serves slave 1. Over TCP, port 0 lets the system pick a free port, so tests running side by side
// do not collide; the port is then asked from the simulator.
std::unique_ptr<QV520Simulator> serve(Transport transport, const RegisterImage& image) {
  return transport == Transport::pty ? QV520Simulator::serve_pty(image, 1)
                                     : QV520Simulator::serve_tcp(image, 1, "127.0.0.1", 0);
}

// Counterpart of serve() with the same transport. The simulator must outlive the master for the
// reads to be answered.
Master connect(Transport transport, const QV520Simulator& simulator) {
  return transport == Transport::pty ? Master::rtu(simulator.device_path())
                                     : Master::tcp(simulator.tcp_port());
}

// Every test of this suite runs once for the pseudo-terminal and once for TCP, with the same
// expectations for both.
class Serving : public testing::TestWithParam<Transport> {};

// The blocks are 0x0101 to 0x0102, 0x0300 to 0x031F and 0x0500 to 0x0511. Only the first one
// begins at the round start, so three requests make a single round.
TEST_P(Serving, MasterReadsTheThreeBlocksOfTheImage) {
  const RegisterImage image = test_image();
  auto simulator = serve(GetParam(), image);
  Master master = connect(GetParam(), *simulator);

  for (const auto& [start, count] : {std::pair{0x0101, 2}, {0x0300, 32}, {0x0500, 18}}) {
    const ReadResult read = master.read(start, count);
    ASSERT_EQ(read.rc, count) << std::hex << start << ": " << modbus_strerror(read.error);
    EXPECT_EQ(read.values, expected_block(image, start, count, 0)) << std::hex << start;
  }
  const SimulatorStats stats = simulator->stats();
  EXPECT_EQ(stats.requests, 3u);
  EXPECT_EQ(stats.answered, 3u);
  EXPECT_EQ(stats.rounds, 1u);
  // The round number counts from 0 while the statistic counts rounds begun, so after the first
  // round they are 0 and 1.
  EXPECT_EQ(simulator->round(), 0u);
}

// Reading at the round start 0x0101 begins a new round, except that the first such read begins
// round 0. Over the three rounds 0x0102 gives 65534, 3 and 8, and 0x0300 gives 1, 0 and 65535.
TEST_P(Serving, RampsAdvanceOncePerRound) {
  const RegisterImage image = test_image();
  auto simulator = serve(GetParam(), image);
  Master master = connect(GetParam(), *simulator);

  for (std::uint64_t round = 0; round < 3; ++round) {
    const ReadResult head = master.read(0x0101, 2);
    ASSERT_EQ(head.rc, 2) << modbus_strerror(head.error);
    EXPECT_EQ(head.values, expected_block(image, 0x0101, 2, round));
    // Reads inside the round see the same round, however often they come.
    for (int repeat = 0; repeat < 2; ++repeat) {
      const ReadResult table = master.read(0x0300, 32);
      ASSERT_EQ(table.rc, 32) << modbus_strerror(table.error);
      EXPECT_EQ(table.values, expected_block(image, 0x0300, 32, round));
    }
    // Still the same round after two reads of the table, since neither touched the round start.
    EXPECT_EQ(simulator->round(), round);
  }
  EXPECT_EQ(simulator->stats().rounds, 3u);
}

// The last readable register is 0x05FF. Two registers from there would need 0x0600 as well and are
// refused as a whole, while two from 0x05FE just fit. Registers the image does not name still
// answer inside this range.
TEST_P(Serving, ReadOutsideTheTableIsAnIllegalAddress) {
  auto simulator = serve(GetParam(), test_image());
  Master master = connect(GetParam(), *simulator);
  const ReadResult read = master.read(0x05FF, 2);
  EXPECT_EQ(read.rc, -1);
  EXPECT_EQ(read.error, EMBXILADD) << modbus_strerror(read.error);
  EXPECT_EQ(master.read(0x05FE, 2).rc, 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, Serving, testing::Values(Transport::pty, Transport::tcp),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::pty ? "Pty" : "Tcp";
                         });

// --- faults ------------------------------------------------------------------

struct FaultCase {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores and
  // must be unique in the suite.
  const char* name;
  Transport transport;
  FaultPlan plan;
  int count;  // registers read
  int error;  // what the master's libmodbus reports
  // Points to the statistic this fault has to raise, so one test body serves all kinds.
  std::uint64_t SimulatorStats::*counter;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// A plan in which the one chosen fault has probability 1, so it strikes at every request and the
// test does not depend on chance.
FaultPlan only(double FaultPlan::*kind) {
  FaultPlan plan;
  plan.*kind = 1.0;
  return plan;
}

class Faults : public testing::TestWithParam<FaultCase> {};

// Makes two faulty reads and then a good one over the same connection. The second shows that the
// fault keeps its form when the first has left the link in a bad state, and the third that the
// link recovers without a reconnect.
TEST_P(Faults, MasterSeesTheFaultThenRecovers) {
  const FaultCase& c = GetParam();
  const RegisterImage image = test_image();
  auto simulator = serve(c.transport, image);
  Master master = connect(c.transport, *simulator);

  simulator->set_faults(c.plan);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ReadResult faulty = master.read(0x0300, c.count);
    EXPECT_EQ(faulty.rc, -1);
    EXPECT_EQ(faulty.error, c.error)
        << "got " << modbus_strerror(faulty.error) << ", expected " << modbus_strerror(c.error);
  }
  // Reads the counter the case points to; both attempts must have been counted under the expected
  // kind.
  EXPECT_EQ(simulator->stats().*c.counter, 2u);

  // An empty plan turns the faults off.
  simulator->set_faults({});
  const ReadResult good = master.read(0x0300, c.count);
  ASSERT_EQ(good.rc, c.count) << modbus_strerror(good.error);
  // Round 0 is right here, because reads at 0x0300 never touch the round start.
  EXPECT_EQ(good.values, expected_block(image, 0x0300, c.count, 0));
  const SimulatorStats stats = simulator->stats();
  EXPECT_EQ(stats.requests, 3u);
  // Faulty requests count as requests but not as answered, even where the master did receive some
  // bytes, such as an exception.
  EXPECT_EQ(stats.answered, 1u);
}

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
        // Precedence: with every fault certain, the first kind wins.
        FaultCase{"PtyFirstKindWins", Transport::pty, FaultPlan{0, 1, 1, 1, 1}, 32, EMBXSBUSY,
                  &SimulatorStats::exception}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(SimulatorFaults, SameSeedGivesTheSameFaults) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 0);
  Master master = Master::tcp(simulator->tcp_port());
  FaultPlan plan;
  plan.exception = 0.5;
  plan.seed = 42;
  // Sets the plan anew before each run, which has to restart the random sequence; otherwise the
  // second run would carry on where the first stopped. The plan is captured by reference, so the
  // change of seed further down takes effect.
  const auto pattern = [&] {
    simulator->set_faults(plan);
    std::string outcomes;
    for (int i = 0; i < 32; ++i) outcomes += master.read(0x0101, 2).rc == 2 ? '.' : 'X';
    return outcomes;
  };
  const std::string first = pattern();
  EXPECT_EQ(pattern(), first);
  // Together with the next check this rules out a run of 32 equal outcomes, for which the
  // comparison above would prove nothing.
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
  // NaN is worth its own case: it compares false with both limits, so a test for "below 0 or above
  // 1" alone would let it through.
  plan.bad_crc = std::nan("");
  EXPECT_THROW(simulator->set_faults(plan), ConfigError);
}

// --- addressing and links ----------------------------------------------------

TEST(SimulatorAddressing, RtuRequestsForAnotherSlaveAreIgnored) {
  // Several slaves can share a serial line, so a request for another one must be met with silence,
  // and the master sees a timeout. The ignored request is not counted either, which is why the
  // statistic ends at 1.
  auto simulator = QV520Simulator::serve_pty(test_image(), 7);
  {
    Master stranger = Master::rtu(simulator->device_path(), 8);
    EXPECT_EQ(stranger.read(0x0101, 2).error, ETIMEDOUT);
  }
  // The next request is answered: it is not taken for the other slave's reply.
  Master master = Master::rtu(simulator->device_path(), 7);
  EXPECT_EQ(master.read(0x0101, 2).rc, 2);
  EXPECT_EQ(simulator->stats().requests, 1u);
}

// A TCP connection leads to this simulator alone, so a wrong unit gets an exception at once
// instead of silence. Unit 0xFF is answered whatever the slave number is.
TEST(SimulatorAddressing, TcpRequestsForAnotherUnitGetGatewayTargetFailed) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 7, "localhost", 0);
  EXPECT_EQ(Master::tcp(simulator->tcp_port(), 8).read(0x0101, 2).error, EMBXGTAR);
  EXPECT_EQ(Master::tcp(simulator->tcp_port(), 7).read(0x0101, 2).rc, 2);
  EXPECT_EQ(Master::tcp(simulator->tcp_port(), 0xFF).read(0x0101, 2).rc, 2);
}

// Slave numbers run from 1 to 247. Of the hosts tried, the wildcard address and a name other than
// localhost are refused, and 70000 is beyond the highest port, 65535. These are faults of the
// input and give ConfigError, unlike the failure to listen at the end.
TEST(SimulatorAddressing, RefusesSlavesAndHostsItCannotServe) {
  EXPECT_THROW(QV520Simulator::serve_pty(test_image(), 0), ConfigError);
  EXPECT_THROW(QV520Simulator::serve_pty(test_image(), 248), ConfigError);
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "0.0.0.0", 0), ConfigError);
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "example.org", 0), ConfigError);
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 70000), ConfigError);
  // A well-formed address this machine does not have cannot be listened on.
  EXPECT_THROW(QV520Simulator::serve_tcp(test_image(), 1, "192.0.2.1", 0), TransportError);
}

TEST(SimulatorLink, PtyLinkIsReplacedWhenStaleAndRemovedOnStop) {
  TempDir dir;
  const std::string link = dir.path("qv520");
  // What a killed simulator leaves: a link to a line that is gone.
  ASSERT_EQ(symlink(dir.path("gone").c_str(), link.c_str()), 0);
  auto simulator = QV520Simulator::serve_pty(test_image(), 1, link);
  // With a link given, the simulator reports the link and not the terminal behind it, so the path
  // stays good when the terminal changes.
  EXPECT_EQ(simulator->device_path(), link);
  EXPECT_EQ(fs::read_symlink(link).string().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(Master::rtu(link).read(0x0101, 2).rc, 2);
  simulator->stop();
  // The second call must do nothing, as a stop may come both from the caller and from the cleanup.
  simulator->stop();
  // symlink_status looks at the link itself. Asking for the link's path directly would follow it,
  // and a leftover link to a closed terminal would look as if it were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// Only a symbolic link may be replaced. An ordinary file at that path makes the start fail and
// keeps its content.
TEST(SimulatorLink, PtyLinkNeverReplacesAFile) {
  TempDir dir;
  const std::string file = dir.file("precious", "keep me");
  EXPECT_THROW(QV520Simulator::serve_pty(test_image(), 1, file), TransportError);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

// Acts out an unplugged adapter: the link moves to a new terminal, the master that still holds the
// old one gets an error, and a master that opens the link again is served.
TEST(SimulatorLink, PtyReopenHangsUpTheOldLineAndServesTheNewOne) {
  TempDir dir;
  const std::string link = dir.path("qv520");
  auto simulator = QV520Simulator::serve_pty(test_image(), 1, link);
  const fs::path before = fs::read_symlink(link);
  Master old_master = Master::rtu(link);
  ASSERT_EQ(old_master.read(0x0101, 2).rc, 2);

  simulator->reopen_link();
  EXPECT_NE(fs::read_symlink(link), before);
  EXPECT_EQ(old_master.read(0x0101, 2).rc, -1);
  const ReadResult read = Master::rtu(link).read(0x0101, 2);
  EXPECT_EQ(read.rc, 2) << modbus_strerror(read.error);
}

// The listening socket survives the reopen, so a new connection succeeds at once, while the old
// one is cut and does not recover by itself.
TEST(SimulatorLink, TcpReopenDropsConnectionsAndKeepsListening) {
  auto simulator = QV520Simulator::serve_tcp(test_image(), 1, "127.0.0.1", 0);
  Master old_master = Master::tcp(simulator->tcp_port());
  ASSERT_EQ(old_master.read(0x0101, 2).rc, 2);
  simulator->reopen_link();
  EXPECT_EQ(old_master.read(0x0101, 2).rc, -1);
  EXPECT_EQ(Master::tcp(simulator->tcp_port()).read(0x0101, 2).rc, 2);
}

// --- the simulate command ----------------------------------------------------

int run_simulate(std::vector<std::string> args) {
  CLI::App app("smd-host");
  // Stays -1 if the command never ran, so that case cannot be taken for one of its own statuses.
  int exit_status = -1;
  add_simulate_command(app, exit_status);
  // The subcommand goes in front before the reversal, so it ends up last in the vector and is
  // parsed first. A program name is not part of it.
  args.insert(args.begin(), "simulate");
  std::reverse(args.begin(), args.end());  // CLI11 takes the vector back to front
  app.parse(args);
  return exit_status;
}

TEST(SimulateCommand, BadInputExitsWithStatusTwo) {
  TempDir dir;
  const std::string good = dir.file("good.json", "{\"0x0101\": 1}");
  // The comma before the closing brace is the fault.
  const std::string bad = dir.file("bad.json", "{\"0x0101\": 1,}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_simulate({"--registers", bad, "--pty", dir.path("link")}), 2);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("register file " + bad + ": line 1, column "), std::string::npos)
      << message;

  // Captured only to keep the expected messages out of the test output; the text is dropped below.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_simulate({"--registers", good}), 2);  // neither --pty nor --tcp
  // A service name is not taken as a port. The lines after it try the wildcard address, slave 0
  // and a probability of 2, each with otherwise good arguments.
  EXPECT_EQ(run_simulate({"--registers", good, "--tcp", "127.0.0.1:http"}), 2);
  EXPECT_EQ(run_simulate({"--registers", good, "--tcp", "0.0.0.0:5020"}), 2);
  EXPECT_EQ(run_simulate({"--registers", good, "--pty", dir.path("link"), "--slave", "0"}), 2);
  EXPECT_EQ(run_simulate({"--registers", good, "--pty", dir.path("link"), "--bad-crc", "2"}), 2);
  testing::internal::GetCapturedStderr();
  // Every refusal has to come before the link is made, or clean it up again.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path("link"))));
}

#ifdef SMD_HOST_EXECUTABLE
// `smd-host simulate ...` as a child process, with its stderr on a pipe.
class HostProcess {
 public:
  // Starts the child with its standard error on a pipe that line() reads. The strings in args need
  // to live only until the child has called execv, which copies them.
  explicit HostProcess(const std::vector<std::string>& args) {
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // After this, descriptor 2 is the child's only way to the pipe, so the two originals can be
      // closed.
      dup2(err[1], 2);
      close(err[0]);
      close(err[1]);
      std::vector<char*> argv{const_cast<char*>(SMD_HOST_EXECUTABLE),
                              const_cast<char*>("simulate")};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
      // the parent, which would otherwise run or be written twice.
      _exit(127);
    }
    // Without this the parent itself would keep the pipe open for writing, and reading after the
    // child's end would wait for the timeout instead of meeting the end of the stream.
    close(err[1]);
    stderr_ = err[0];
  }
  // Ends a child that a failed check left running. The pipe stays open until here, so the last
  // lines can still be read after stop().
  ~HostProcess() {
    if (pid_ > 0) stop();
    close(stderr_);
  }

  // The next line on its stderr, waiting at most 10 s for it.
  std::string line() {
    // Reads one byte at a time so that nothing after the newline is taken from the next call. The
    // wait starts anew for each byte; on a timeout or the end of the stream the text so far is
    // returned, possibly empty.
    std::string text;
    pollfd fd{stderr_, POLLIN, 0};
    char c;
    while (poll(&fd, 1, 10000) > 0 && read(stderr_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  // SIGTERM, then its exit status.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not signal or wait for it again.
    pid_ = -1;
    // A child ended by a signal gives 128 plus its number, as in a shell: 143 for SIGTERM if the
    // host did not handle it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
};

TEST(SimulateCommand, ServesOnTcpUntilTerminated) {
  HostProcess host({"--registers", std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json",
                    "--tcp", "127.0.0.1:0", "--slave", "3"});
  // The line also tells that the simulator is listening, so the master below connects only after
  // it has been read.
  const std::string line = host.line();
  const auto at = line.find("tcp 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const int port = std::atoi(line.c_str() + at + 14);
  ASSERT_GT(port, 0) << line;
  const ReadResult read = Master::tcp(port, 3).read(0x0500, 18);
  EXPECT_EQ(read.rc, 18) << modbus_strerror(read.error);
  EXPECT_EQ(host.stop(), 0);
  // The summary is written while the host shuts down and is still in the pipe after the process
  // has ended.
  EXPECT_NE(host.line().find("1 requests (1 answered"), std::string::npos);
}

TEST(SimulateCommand, ServesOnPtyUntilTerminated) {
  TempDir dir;
  const std::string link = dir.path("qv520");
  // An exception probability of 1 makes the busy answer certain, which shows that the option
  // reaches the simulator.
  HostProcess host({"--registers", std::string(SMD_SOURCE_DIR) + "/examples/qv520-registers.json",
                    "--pty", link, "--exception", "1"});
  const std::string line = host.line();
  EXPECT_NE(line.find("pty " + link), std::string::npos) << line;
  EXPECT_EQ(Master::rtu(link).read(0x0101, 2).error, EMBXSBUSY);
  EXPECT_EQ(host.stop(), 0);
  // SIGTERM must lead to an orderly stop that removes the link, not just end the process.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}
#endif

}  // namespace
}  // namespace smd_runtime
