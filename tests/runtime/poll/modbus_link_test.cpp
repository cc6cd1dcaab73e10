// The Modbus link against peers that misbehave the way field devices and
// gateways do: a TCP slave scripted here on 127.0.0.1 (late, doubled,
// dripping and half-open answers, other unit ids, odd exception codes) and a
// pseudo-terminal slave for a late serial reply. Every stale reply must cost
// at most its own request, every request must end within its bound, and a
// stop must not wait for the retries.
#include "poll/modbus_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "poll/link_descriptors.h"
#include "sim/fault_plan.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/temp_folder.h"

namespace {

using smd::poll::LinkDescriptors;
using smd::poll::ModbusLink;
using smd::poll::ReadResult;
using smd::poll::RequestPolicy;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCount = 10;  // registers per read; the peers answer address + i

// What the scripted peer does with one request.
struct Action {
  enum Kind { answer, late, twice, drip, silent, other_unit, exception, bad_crc } kind = answer;
  milliseconds delay{0};  // late: before answering; drip: between bytes
  int code = 0;           // exception code
};

// The standard Modbus RTU checksum, sent low byte first.
std::uint16_t modbus_crc(const std::vector<unsigned char>& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// A Modbus slave on TCP written for these tests, one thread per connection:
// Modbus TCP (MBAP header), or RTU frames over TCP as a serial device server
// passes them on. `script(request, connection)` says how to treat the n-th
// request (counted over all connections) arriving on the given connection
// (0 = first).
class ScriptedPeer {
 public:
  using Script = std::function<Action(int request, int connection)>;
  enum class Framing { mbap, rtu };

  explicit ScriptedPeer(Script script, Framing framing = Framing::mbap)
      : script_(std::move(script)), framing_(framing) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("scripted peer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    ::close(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Every request that came in has been dealt with as scripted: a late or
  // doubled reply is on its way or sent, none is still to come.
  bool idle() const { return handled_ == requests_; }

 private:
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void accept_loop() {
    while (readable(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const int index = connections_++;
      threads_.emplace_back([this, connection, index] { serve(connection, index); });
    }
  }
  bool read_exactly(int fd, unsigned char* into, std::size_t size) const {
    std::size_t got = 0;
    while (got < size) {
      if (!readable(fd)) return false;
      const ssize_t n = ::recv(fd, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_bytes(int fd, const std::vector<unsigned char>& bytes, milliseconds gap) const {
    if (gap.count() == 0) return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
    for (unsigned char byte : bytes) {
      if (stop_ || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }
  // Sends `reply` (or not) as `action` says; false once the connection failed.
  bool carry_out(int fd, const Action& action, const std::vector<unsigned char>& reply) const {
    if (action.kind == Action::silent) return true;
    if (action.kind == Action::late) std::this_thread::sleep_for(action.delay);
    const milliseconds gap = action.kind == Action::drip ? action.delay : milliseconds(0);
    if (!send_bytes(fd, reply, gap)) return false;
    return action.kind != Action::twice || send_bytes(fd, reply, gap);
  }
  void serve(int fd, int connection) {
    const bool rtu = framing_ == Framing::rtu;
    // A read-holding-registers request: MBAP header and PDU, or slave, PDU and CRC.
    unsigned char request[12];
    const std::size_t unit_at = rtu ? 0 : 6;
    while (read_exactly(fd, request, rtu ? 8 : 12)) {
      const Action action = script_(requests_++, connection);
      const unsigned char* pdu = request + unit_at + 1;
      const int address = pdu[1] << 8 | pdu[2];
      const int count = pdu[3] << 8 | pdu[4];
      std::vector<unsigned char> reply =
          rtu ? std::vector<unsigned char>{request[0]}
              : std::vector<unsigned char>{request[0], request[1], 0, 0, 0, 0, request[6]};
      if (action.kind == Action::exception) {
        reply.insert(reply.end(), {0x83, static_cast<unsigned char>(action.code)});
      } else {
        reply.insert(reply.end(), {0x03, static_cast<unsigned char>(2 * count)});
        for (int i = 0; i < count; ++i) {
          reply.push_back(static_cast<unsigned char>((address + i) >> 8));
          reply.push_back(static_cast<unsigned char>((address + i) & 0xFF));
        }
      }
      if (action.kind == Action::other_unit) {
        reply[unit_at] = static_cast<unsigned char>(request[unit_at] + 1);
      }
      if (rtu) {
        const std::uint16_t crc = modbus_crc(reply) ^ (action.kind == Action::bad_crc ? 0x5A5A : 0);
        reply.push_back(static_cast<unsigned char>(crc & 0xFF));
        reply.push_back(static_cast<unsigned char>(crc >> 8));
      } else {
        reply[5] = static_cast<unsigned char>(reply.size() - 6);
      }
      const bool keep_serving = carry_out(fd, action, reply);
      ++handled_;
      if (!keep_serving) break;
    }
    ::close(fd);
  }

  Script script_;
  Framing framing_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> handled_{0};
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // one per connection, started by acceptor_
};

struct Read {
  ReadResult result;
  std::vector<std::uint16_t> registers = std::vector<std::uint16_t>(kCount);
  milliseconds took{};
};

Read read_at(ModbusLink& link, int address, const RequestPolicy& policy) {
  Read read;
  const auto started = Clock::now();
  read.result = link.read_holding_registers(policy, address, kCount, read.registers.data());
  read.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  return read;
}

// The answer to this request, not to another one.
void expect_answer_to(const Read& read, int address) {
  ASSERT_TRUE(read.result.ok()) << smd::poll::modbus_error_text(read.result.error);
  ASSERT_EQ(read.result.count, kCount);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(read.registers[static_cast<std::size_t>(i)], address + i) << "register " << i;
  }
}

std::unique_ptr<ModbusLink> tcp_link(const ScriptedPeer& peer) {
  std::unique_ptr<ModbusLink> link = ModbusLink::tcp("127.0.0.1", peer.port(), 0);
  link->connect(1000);
  return link;
}

// Loaded CI machines run late; no bound below is anywhere near this tight.
constexpr milliseconds kSlack{400};

struct LinkFault {
  const char* name;
  ScriptedPeer::Script script;
  std::vector<bool> answered;  // reads at 0x100, 0x200, 0x300
};

void PrintTo(const LinkFault& fault, std::ostream* out) { *out << fault.name; }

class TcpLinkFaults : public ::testing::TestWithParam<LinkFault> {};

// Reads in a row, no retries: a fault costs at most the read it hit (a
// half-open peer two: see tcp_stream_faults), the reads after it get their
// own answers, each within its bound.
TEST_P(TcpLinkFaults, AFaultCostsOnlyTheReadItHit) {
  ScriptedPeer peer(GetParam().script);
  std::unique_ptr<ModbusLink> link = tcp_link(peer);
  const RequestPolicy policy{1, 200, 0, 0};
  for (int i = 0; i < static_cast<int>(GetParam().answered.size()); ++i) {
    const int address = 0x100 * (i + 1);
    const Read read = read_at(*link, address, policy);
    EXPECT_LE(read.took, link->request_bound(policy) + kSlack) << "read " << i;
    if (GetParam().answered[static_cast<std::size_t>(i)]) {
      expect_answer_to(read, address);
    } else {
      EXPECT_EQ(read.result.error, ETIMEDOUT) << "read " << i;
    }
    // Give a doubled or late answer time to arrive before the next request.
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// The faults of a byte stream, whatever its framing.
std::vector<LinkFault> stream_faults() {
  return {
      // The answer arrives just after the timeout, then sits in the stream.
      LinkFault{"LateReply",
                [](int request, int) {
                  return request == 0 ? Action{Action::late, milliseconds(300)} : Action{};
                },
                {false, true, true}},
      LinkFault{"DuplicatedReply",
                [](int request, int) { return request == 0 ? Action{Action::twice} : Action{}; },
                {true, true, true}},
      // One byte every 150 ms: each gap is shorter than the timeout.
      LinkFault{"DrippingReply",
                [](int request, int) {
                  return request == 0 ? Action{Action::drip, milliseconds(150)} : Action{};
                },
                {false, true, true}},
      // The first connection stops answering; new ones are served.
      LinkFault{"HalfOpenPeer",
                [](int request, int connection) {
                  return connection == 0 && request > 0 ? Action{Action::silent} : Action{};
                },
                {true, false, true}}};
}

std::string fault_name(const ::testing::TestParamInfo<LinkFault>& fault) {
  return fault.param.name;
}

// A single timeout on a TCP connection is flushed, not reopened (most are
// a slow answer, not a dead connection): a half-open peer is left behind at
// its second timeout in a row, so without retries it costs two reads.
std::vector<LinkFault> tcp_stream_faults() {
  std::vector<LinkFault> faults = stream_faults();
  for (LinkFault& fault : faults) {
    if (std::string(fault.name) == "HalfOpenPeer") fault.answered = {true, false, false, true};
  }
  return faults;
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpLinkFaults, ::testing::ValuesIn(tcp_stream_faults()),
                         fault_name);

// A late answer that has come whole by the next request is flushed: the
// connection is kept, however often it happens. One that came only in
// part (a reply still dripping in) leaves the connection out of step: a
// new one is opened.
TEST(TcpLink, ALateAnswerThatHasComeIsFlushedAndTheConnectionKept) {
  const RequestPolicy policy{1, 200, 0, 0};
  ScriptedPeer late([](int request, int) {
    return request % 2 == 0 ? Action{Action::late, milliseconds(300)} : Action{};
  });
  std::unique_ptr<ModbusLink> link = tcp_link(late);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_at(*link, 0x100, policy).result.error, ETIMEDOUT) << i;
    ASSERT_TRUE(eventually([&] { return late.idle(); }));
    expect_answer_to(read_at(*link, 0x200, policy), 0x200);
  }
  EXPECT_EQ(late.connections(), 1);
  EXPECT_EQ(link->reopenings(), 0u);

  ScriptedPeer dripping([](int request, int) {
    return request == 0 ? Action{Action::drip, milliseconds(120)} : Action{};
  });
  std::unique_ptr<ModbusLink> dripped = tcp_link(dripping);
  EXPECT_EQ(read_at(*dripped, 0x100, policy).result.error, ETIMEDOUT);
  expect_answer_to(read_at(*dripped, 0x200, policy), 0x200);
  EXPECT_EQ(dripped->reopenings(), 1u);
}

// The simulator's half-open connection over TCP: the first timeout is
// flushed, the second in a row reopens, and the new connection is
// answered; with retries the same happens within one read.
TEST(TcpLink, AHalfOpenSimulatorIsLeftBehindAtTheSecondTimeoutInARow) {
  for (const int retries : {0, 2}) {
    const auto simulator = smd::sim::QV520Simulator::serve_tcp(
        smd::sim::RegisterImage::load(std::string(SMD_SOURCE_DIR) +
                                      "/examples/qv520-registers.json"),
        1, "127.0.0.1", 0);
    smd::sim::FaultPlan half_open;
    half_open.half_open = 1;
    simulator->set_faults(half_open);
    std::unique_ptr<ModbusLink> link = ModbusLink::tcp("127.0.0.1", simulator->tcp_port(), 0);
    link->connect(1000);
    const RequestPolicy once{1, 200, 0, 0};
    std::vector<std::uint16_t> registers(2);
    ASSERT_EQ(link->read_holding_registers(once, 0x0101, 2, registers.data()).error, ETIMEDOUT);
    simulator->set_faults(smd::sim::FaultPlan{});  // new connections are answered again
    const RequestPolicy policy{1, 200, retries, 0};
    if (retries == 0) {
      EXPECT_EQ(link->read_holding_registers(policy, 0x0101, 2, registers.data()).error, ETIMEDOUT);
      EXPECT_EQ(link->reopenings(), 0u) << "a single timeout reopened the connection";
    }
    const ReadResult after = link->read_holding_registers(policy, 0x0101, 2, registers.data());
    EXPECT_TRUE(after.ok()) << retries << ": " << smd::poll::modbus_error_text(after.error);
    EXPECT_EQ(link->reopenings(), 1u) << retries;
  }
}

// With retries, the same faults cost nothing at all.
TEST(TcpLink, ARetryAfterAStaleOrMissingAnswerGetsTheRightOne) {
  for (const Action first : {Action{Action::late, milliseconds(300)},
                             Action{Action::drip, milliseconds(150)}, Action{Action::silent}}) {
    ScriptedPeer peer([first](int request, int) { return request == 0 ? first : Action{}; });
    std::unique_ptr<ModbusLink> link = tcp_link(peer);
    const RequestPolicy policy{1, 200, 1, 0};
    const Read read = read_at(*link, 0x100, policy);
    expect_answer_to(read, 0x100);
    EXPECT_EQ(read.result.timeouts, 1);
    EXPECT_LE(read.took, link->request_bound(policy) + kSlack);
    expect_answer_to(read_at(*link, 0x200, policy), 0x200);
  }
}

// A peer that never answers, five-second timeouts and four attempts: a stop
// asked for during the first attempt ends the read with that attempt.
TEST(TcpLink, AStopEndsTheReadBeforeItsRetries) {
  ScriptedPeer peer([](int, int) { return Action{Action::silent}; });
  std::unique_ptr<ModbusLink> link = tcp_link(peer);
  smd::base::StopSource stop;
  link->watch_stop(stop);
  // Once the peer has the request, the read is in its first attempt.
  std::thread stopper([&] {
    eventually([&] { return peer.requests() >= 1; });
    stop.request_stop();
  });
  const RequestPolicy policy{1, 1000, 3, 0};
  const Read read = read_at(*link, 0x100, policy);
  stopper.join();
  EXPECT_TRUE(read.result.stopped);
  EXPECT_EQ(read.result.attempts, 1);
  EXPECT_LE(read.took, milliseconds(1000) + kSlack);
}

// libmodbus 3.1.6 checks a TCP reply's transaction id, protocol, function
// and length, not its unit id; the link takes the reply as it comes (see
// the README, "Modbus TCP unit ids").
TEST(TcpLink, AReplyWithAnotherUnitIdIsTakenAsTheAnswer) {
  ScriptedPeer peer([](int, int) { return Action{Action::other_unit}; });
  std::unique_ptr<ModbusLink> link = tcp_link(peer);
  expect_answer_to(read_at(*link, 0x100, RequestPolicy{5, 200, 0, 0}), 0x100);
}

// An exception is an answer: asked once, reported in words, the connection
// kept. Codes the protocol does not define get a text too.
TEST(TcpLink, ExceptionAnswersAreReportedInWordsAndNotRetried) {
  struct Case {
    int code;
    const char* text;
  };
  for (const Case& c : {Case{2, "Illegal data address"}, Case{0, "Modbus exception code 0"},
                        Case{0x40, "Invalid exception code"}}) {
    ScriptedPeer peer([&c](int, int) {
      return Action{Action::exception, milliseconds(0), c.code};
    });
    std::unique_ptr<ModbusLink> link = tcp_link(peer);
    const Read read = read_at(*link, 0x100, RequestPolicy{1, 200, 2, 0});
    EXPECT_EQ(read.result.attempts, 1) << c.code;
    EXPECT_EQ(smd::poll::modbus_error_text(read.result.error), c.text) << c.code;
    EXPECT_TRUE(link->connected()) << c.code;
    EXPECT_EQ(peer.connections(), 1) << c.code;
  }
}

// "Slave device busy" means "ask again later": a slave busy for its first
// two requests is asked until it answers, without retries of its own; one
// that stays busy has the read end busy within its bound, not sooner.
TEST(TcpLink, ASlaveBusyForAWhileIsAskedAgainWithinTheReadsBound) {
  const Action busy{Action::exception, milliseconds(0), 6};
  ScriptedPeer briefly_busy([&](int request, int) { return request < 2 ? busy : Action{}; });
  std::unique_ptr<ModbusLink> link = tcp_link(briefly_busy);
  const RequestPolicy policy{1, 200, 0, 0};
  const Read read = read_at(*link, 0x100, policy);
  expect_answer_to(read, 0x100);
  EXPECT_EQ(read.result.busy, 2);
  EXPECT_EQ(read.result.attempts, 3);
  EXPECT_EQ(briefly_busy.connections(), 1);

  ScriptedPeer always_busy([&](int, int) { return busy; });
  std::unique_ptr<ModbusLink> busy_link = tcp_link(always_busy);
  const Read refused = read_at(*busy_link, 0x100, policy);
  EXPECT_EQ(refused.result.error, EMBXSBUSY);
  EXPECT_GE(refused.result.busy, 2);
  EXPECT_EQ(refused.result.timeouts, 0);
  EXPECT_LE(refused.took, busy_link->request_bound(policy) + kSlack);
  EXPECT_TRUE(busy_link->connected());
}

// A name that does not resolve is not a refused connection. (Names with a
// space are refused by the resolver itself: no query leaves the machine.)
TEST(TcpLink, AHostNameThatDoesNotResolveIsReportedAsSuch) {
  std::unique_ptr<ModbusLink> link = ModbusLink::tcp("no such host", 502, 0);
  try {
    link->connect(1000);
    FAIL() << "connected to a host that does not exist";
  } catch (const smd::base::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("host name no such host does not resolve"),
              std::string::npos)
        << e.what();
  }
}

// libmodbus waits with select(): a socket numbered 1024 or more would abort
// the process. With the low numbers reserved at start-up (as `smd-host run`
// does), every number the process opens afterwards lies above them, and the
// link still polls.
TEST(LinkDescriptorsTest, ALinkPollsWithOverAThousandDescriptorsOpen) {
  if (LinkDescriptors::raise_open_file_limit() < 1400) GTEST_SKIP() << "open-file limit too low";
  ASSERT_GE(LinkDescriptors::reserve(2), 2u);
  ScriptedPeer peer([](int, int) { return Action{}; });
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }
  {
    std::unique_ptr<ModbusLink> link = tcp_link(peer);
    expect_answer_to(read_at(*link, 0x100, RequestPolicy{1, 500, 0, 0}), 0x100);
    link->close();
    link->connect(1000);
    expect_answer_to(read_at(*link, 0x200, RequestPolicy{1, 500, 0, 0}), 0x200);
  }
  for (int fd : filler) ::close(fd);
}

// A serial slave on a pseudo-terminal: libmodbus frames and checks the
// replies; the request with the given index is answered `late` after it.
class PtySlave {
 public:
  PtySlave(int late_request, milliseconds late) : late_request_(late_request), late_(late) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    path_ = ptsname(master_);
    context_ = modbus_new_rtu(path_.c_str(), 115200, 'N', 8, 1);
    modbus_set_slave(context_, 1);
    modbus_set_socket(context_, master_);
    registers_ = modbus_mapping_new(0, 0, 0x400, 0);
    for (int i = 0; i < 0x400; ++i) registers_->tab_registers[i] = static_cast<std::uint16_t>(i);
    thread_ = std::thread([this] { serve(); });
  }
  ~PtySlave() {
    stop_ = true;
    thread_.join();
    modbus_mapping_free(registers_);
    modbus_set_socket(context_, -1);
    modbus_free(context_);
    ::close(master_);
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    int request = 0;
    std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int length = modbus_receive(context_, query);
      if (length <= 0) continue;
      if (request++ == late_request_) std::this_thread::sleep_for(late_);
      modbus_reply(context_, query, length, registers_);
    }
  }

  int late_request_;
  milliseconds late_;
  int master_ = -1;
  std::string path_;
  modbus_t* context_ = nullptr;
  modbus_mapping_t* registers_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A serial reply that comes just after the timeout has the right slave,
// function and length for the next read of the same size: taken for its
// answer, it would be the wrong registers. The link waits for a quiet line
// and flushes it first.
TEST(RtuLink, ALateReplyIsNeverTakenForTheNextAnswer) {
  for (const int retries : {0, 1}) {
    PtySlave slave(0, milliseconds(240));
    smd::config::SerialLine line;
    line.port = slave.path();
    line.baud = 115200;
    std::unique_ptr<ModbusLink> link = ModbusLink::rtu(line, 0);
    link->connect();
    const RequestPolicy policy{1, 200, retries, 0};
    const Read first = read_at(*link, 0x100, policy);
    EXPECT_LE(first.took, link->request_bound(policy) + kSlack);
    if (retries == 0) {
      EXPECT_EQ(first.result.error, ETIMEDOUT);
    } else {
      expect_answer_to(first, 0x100);
    }
    expect_answer_to(read_at(*link, 0x200, policy), 0x200);
    expect_answer_to(read_at(*link, 0x300, policy), 0x300);
  }
}

std::unique_ptr<ModbusLink> rtu_over_tcp_link(const ScriptedPeer& peer) {
  std::unique_ptr<ModbusLink> link = ModbusLink::rtu_over_tcp("127.0.0.1", peer.port(), 0);
  link->connect(1000);
  return link;
}

class RtuOverTcpLinkFaults : public ::testing::TestWithParam<LinkFault> {};

// RTU frames carry no transaction id: a late, doubled or dripping reply is
// told apart only by waiting for a quiet connection and draining it, as on
// a serial line; a half-open peer is left behind by reconnecting.
TEST_P(RtuOverTcpLinkFaults, AFaultCostsOnlyTheReadItHit) {
  ScriptedPeer peer(GetParam().script, ScriptedPeer::Framing::rtu);
  std::unique_ptr<ModbusLink> link = rtu_over_tcp_link(peer);
  const RequestPolicy policy{1, 200, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const int address = 0x100 * (i + 1);
    const Read read = read_at(*link, address, policy);
    EXPECT_LE(read.took, link->request_bound(policy) + kSlack) << "read " << i;
    if (GetParam().answered[static_cast<std::size_t>(i)]) {
      expect_answer_to(read, address);
    } else {
      EXPECT_NE(read.result.error, 0) << "read " << i;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

std::vector<LinkFault> rtu_stream_faults() {
  std::vector<LinkFault> faults = stream_faults();
  faults.push_back(
      LinkFault{"BadCrc",
                [](int request, int) { return request == 0 ? Action{Action::bad_crc} : Action{}; },
                {false, true, true}});
  return faults;
}

INSTANTIATE_TEST_SUITE_P(Cases, RtuOverTcpLinkFaults, ::testing::ValuesIn(rtu_stream_faults()),
                         fault_name);

// With a retry, a late, broken or doubled reply costs nothing: the retry
// gets the right answer on the same connection. (A reply dripping for
// longer than the request's bound cannot be waited out on an RTU stream;
// the read after it reconnects, see the cases above.)
TEST(RtuOverTcpLink, ARetryAfterAStaleBrokenOrDoubledAnswerGetsTheRightOne) {
  // The late reply comes halfway through the quiet-line wait after the
  // timeout (200 ms): drained, not taken for the retry's answer.
  for (const Action first :
       {Action{Action::late, milliseconds(250)}, Action{Action::bad_crc}, Action{Action::twice}}) {
    ScriptedPeer peer([first](int request, int) { return request == 0 ? first : Action{}; },
                      ScriptedPeer::Framing::rtu);
    std::unique_ptr<ModbusLink> link = rtu_over_tcp_link(peer);
    const RequestPolicy policy{1, 200, 1, 0};
    const Read read = read_at(*link, 0x100, policy);
    expect_answer_to(read, 0x100);
    EXPECT_LE(read.took, link->request_bound(policy) + kSlack);
    // A doubled answer's copy arrives before the next request, as between rounds.
    ASSERT_TRUE(eventually([&] { return peer.idle(); }));
    expect_answer_to(read_at(*link, 0x200, policy), 0x200);
    expect_answer_to(read_at(*link, 0x300, policy), 0x300);
    EXPECT_EQ(peer.connections(), 1) << "a reply on its way needs no new connection";
  }
}

// A reply from another slave is a stale one (an earlier request's, on a
// shared line behind the gateway): never taken as the answer.
TEST(RtuOverTcpLink, AReplyFromAnotherSlaveIsNeverTakenAsTheAnswer) {
  ScriptedPeer peer(
      [](int request, int) { return request == 0 ? Action{Action::other_unit} : Action{}; },
      ScriptedPeer::Framing::rtu);
  std::unique_ptr<ModbusLink> link = rtu_over_tcp_link(peer);
  const Read read = read_at(*link, 0x100, RequestPolicy{5, 200, 0, 0});
  expect_answer_to(read, 0x100);
  EXPECT_EQ(read.result.attempts, 2);
}

// A gateway that closes the connection: the read fails as a line failure,
// the link is closed, and the next connect opens a new connection.
TEST(RtuOverTcpLink, AConnectionClosedByThePeerIsReopened) {
  ScriptedPeer peer(
      [](int request, int connection) {
        return connection == 0 && request > 0 ? Action{Action::silent} : Action{};
      },
      ScriptedPeer::Framing::rtu);
  std::unique_ptr<ModbusLink> link = rtu_over_tcp_link(peer);
  const RequestPolicy policy{1, 200, 0, 0};
  expect_answer_to(read_at(*link, 0x100, policy), 0x100);
  EXPECT_EQ(read_at(*link, 0x200, policy).result.error, ETIMEDOUT);
  expect_answer_to(read_at(*link, 0x300, policy), 0x300);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(link->reopenings(), 1u);
}

// A peer that sends bytes without end (a gateway echoing a noisy line):
// every read still ends within its bound, with an error.
TEST(RtuOverTcpLink, APeerThatNeverFallsSilentCannotHoldARead) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const std::vector<unsigned char> noise(4096, 0x55);
    while (!done && ::send(connection, noise.data(), noise.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(connection);
  });
  std::unique_ptr<ModbusLink> link =
      ModbusLink::rtu_over_tcp("127.0.0.1", ntohs(address.sin_port), 0);
  link->connect(1000);
  const RequestPolicy policy{1, 200, 2, 0};
  for (int i = 0; i < 2; ++i) {
    const Read read = read_at(*link, 0x100, policy);
    EXPECT_FALSE(read.result.ok()) << "read " << i;
    EXPECT_LE(read.took, link->request_bound(policy) + kSlack) << "read " << i;
  }
  done = true;
  link.reset();
  flood.join();
  ::close(listener);
}

// A stop during the quiet wait after a timeout ends the read at once.
TEST(RtuOverTcpLink, AStopEndsTheReadBeforeItsRetries) {
  ScriptedPeer peer(
      [](int, int) {
        return Action{Action::drip, milliseconds(20)};
      },
      ScriptedPeer::Framing::rtu);
  std::unique_ptr<ModbusLink> link = rtu_over_tcp_link(peer);
  smd::base::StopSource stop;
  link->watch_stop(stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(150));
    stop.request_stop();
  });
  const Read read = read_at(*link, 0x100, RequestPolicy{1, 100, 5, 0});
  stopper.join();
  EXPECT_TRUE(read.result.stopped);
  EXPECT_LT(read.result.attempts, 6);
  EXPECT_LE(read.took, milliseconds(300) + kSlack);
}

}  // namespace
