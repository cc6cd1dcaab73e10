// What the Modbus link costs a read over each socket transport, against a
// bare libmodbus context making the same read over the same kind of
// connection to the same in-process simulator, alternated in one run: the
// link's retry loop, request bound, descriptor slot and (RTU over TCP) the
// drain before each request and the SIGPIPE block around it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "poll/link_descriptors.h"
#include "poll/modbus_link.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"

namespace {

using bench::Clock;
using bench::seconds;

// Two clock reads bracket each batch of 200, so the timer's own cost is spread thin over the
// reads.
constexpr int kReadsPerBatch = 200;
constexpr int kStart = 0x0300;
constexpr int kCount = 32;  // the QV520's largest block

enum class Kind { tcp, rtu_over_tcp };

// Both kinds serve the same register image from one slave, so the two benchmarks differ in
// framing, not in data. Port 0 leaves the choice to the system; the caller asks tcp_port() for the
// result.
std::unique_ptr<smd::sim::QV520Simulator> serve(Kind kind) {
  std::vector<smd::sim::SimulatedSlave> slaves;
  slaves.push_back({1, smd::sim::RegisterImage::load(std::string(SMD_SOURCE_DIR) +
                                                     "/examples/qv520-registers.json")});
  return kind == Kind::tcp
             ? smd::sim::QV520Simulator::serve_tcp(std::move(slaves), "127.0.0.1", 0)
             : smd::sim::QV520Simulator::serve_rtu_over_tcp(std::move(slaves), "127.0.0.1", 0);
}

// The bare reference: libmodbus alone, its RTU framing on a socket connected
// here for RTU over TCP.
struct BareContext {
  explicit BareContext(Kind kind, int port) {
    if (kind == Kind::tcp) {
      ctx = modbus_new_tcp("127.0.0.1", port);
      if (ctx == nullptr || modbus_connect(ctx) != 0) throw std::runtime_error("bare TCP");
    } else {
      socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      const int on = 1;
      // Without this, Nagle's algorithm could hold a small request back until earlier data is
      // acknowledged, and that wait would be counted as read time.
      setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bare RTU over TCP");
      }
      // The device name and line settings only satisfy the constructor: modbus_connect is not
      // called on this path, so no serial port is opened and the connected socket takes its place.
      ctx = modbus_new_rtu("bare", 9600, 'N', 8, 1);
      modbus_set_socket(ctx, socket_fd);
    }
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 0, 500000);
  }
  ~BareContext() {
    if (socket_fd >= 0) {
      // Detached first so that modbus_close below finds no descriptor and the socket is closed
      // just once, here. Over TCP socket_fd stays -1 and modbus_close closes the connection
      // libmodbus opened.
      modbus_set_socket(ctx, -1);
      ::close(socket_fd);
    }
    modbus_close(ctx);
    modbus_free(ctx);
  }
  modbus_t* ctx = nullptr;
  int socket_fd = -1;
};

// Each iteration times one bare batch and then one link batch, adding to separate totals, so a
// drift in machine load falls on both sides. Both connections are made before the loop and stay
// out of the figures.
void link_against_bare(benchmark::State& state, Kind kind) {
  smd::poll::LinkDescriptors::reserve(2);
  const auto simulator = serve(kind);
  const int port = simulator->tcp_port();
  BareContext bare(kind, port);
  std::unique_ptr<smd::poll::ModbusLink> link =
      kind == Kind::tcp ? smd::poll::ModbusLink::tcp("127.0.0.1", port, 0)
                        : smd::poll::ModbusLink::rtu_over_tcp("127.0.0.1", port, 0);
  link->connect(1000);
  const smd::poll::RequestPolicy policy{1, 500, 1, 0};
  std::vector<std::uint16_t> registers(kCount);
  double bare_s = 0, link_s = 0;
  std::uint64_t failed = 0, reads = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    for (int i = 0; i < kReadsPerBatch; ++i) {
      // libmodbus returns the number of registers read, or -1, so anything but 32 is a failure. A
      // failed read still counts in the time.
      if (modbus_read_registers(bare.ctx, kStart, kCount, registers.data()) != kCount) ++failed;
    }
    bare_s += seconds(Clock::now() - started);
    started = Clock::now();
    for (int i = 0; i < kReadsPerBatch; ++i) {
      if (!link->read_holding_registers(policy, kStart, kCount, registers.data()).ok()) ++failed;
    }
    link_s += seconds(Clock::now() - started);
    // Counts one side's reads, 200 per iteration though 400 are made, as each total is divided
    // separately: 0.02 s over 200 reads gives 100 us. failed_reads sums both sides.
    reads += kReadsPerBatch;
  }
  state.counters["bare_us_per_read"] = 1e6 * bare_s / static_cast<double>(reads);
  state.counters["link_us_per_read"] = 1e6 * link_s / static_cast<double>(reads);
  state.counters["link_to_bare"] = bare_s > 0 ? link_s / bare_s : 0;
  state.counters["failed_reads"] = static_cast<double>(failed);
}

void BM_TcpLinkAgainstBareLibmodbus(benchmark::State& state) {
  link_against_bare(state, Kind::tcp);
}
void BM_RtuOverTcpLinkAgainstBareLibmodbus(benchmark::State& state) {
  link_against_bare(state, Kind::rtu_over_tcp);
}

// The time the library reports per iteration covers both batches; the counters hold the
// comparison.
BENCHMARK(BM_TcpLinkAgainstBareLibmodbus)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RtuOverTcpLinkAgainstBareLibmodbus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
