// Throughput over several simulated buses at once, 16 devices a bus, in one
// process: the host runtime, the same rounds made by bare libmodbus loops,
// and the same traffic over the pseudo-terminals with no Modbus at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bare_modbus_loop.h"
#include "bench/machine_load.h"
#include "bench/pty_ping_pong.h"
#include "bench/runtime_buses.h"
#include "bench/timing.h"
#include "sim/qv520_simulator.h"

namespace {

using bench::Clock;
using bench::process_cpu_seconds;
using bench::seconds;

constexpr int kSlave = 1;
constexpr int kTimeoutMs = 500;
constexpr int kDevicesPerBus = 16;
constexpr std::uint64_t kRoundsPerDevice = 40;

// The same traffic with no Modbus at all: what the kernel's pseudo-terminals
// carry on this machine, the ceiling of both loops below.
void BM_PtyPingPongScale(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  static std::map<int, double> rates;
  double rounds = 0, wall = 0;
  const bench::MachineLoad load;
  try {
    for (auto _ : state) {
      constexpr std::uint64_t kRoundsPerLine = kDevicesPerBus * kRoundsPerDevice;
      const auto started = Clock::now();
      const double rate = bench::pty_ping_pong_rounds_per_s(pairs, kRoundsPerLine);
      const double taken = seconds(Clock::now() - started);
      state.SetIterationTime(taken);
      wall += taken;
      rounds += rate * taken;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  rates[pairs] = rounds / wall;
  state.counters["rounds_per_s"] = rates[pairs];
  if (rates.count(1) != 0) state.counters["ratio_to_one_bus"] = rates[pairs] / rates[1];
  state.counters["other_busy_cores"] = load.other_busy_cores();
}
BENCHMARK(BM_PtyPingPongScale)
    ->ArgName("buses")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Rounds per second of the bare loop by bus count, from this run.
std::map<int, double>& bare_rates() {
  static std::map<int, double> rates;
  return rates;
}

// The scale load without the runtime: one thread per simulated line making
// as many bare-loop rounds as the runtime makes for its 16 devices there.
// What the machine and its pseudo-terminals allow; runs before the runtime's
// scale benchmark so that one can be held against it.
void BM_BareLoopScale(benchmark::State& state) {
  const int buses = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<smd::sim::QV520Simulator>> simulators;
  try {
    for (int bus = 0; bus < buses; ++bus) {
      simulators.push_back(
          smd::sim::QV520Simulator::serve_pty(bench::qv520_register_image(), kSlave));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  constexpr std::uint64_t kRoundsPerLine = kDevicesPerBus * kRoundsPerDevice;
  std::atomic<std::uint64_t> failed{0};
  double rounds = 0, wall = 0;
  const double cpu_before = process_cpu_seconds();
  const bench::MachineLoad load;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<std::thread> lines;
    for (int bus = 0; bus < buses; ++bus) {
      lines.emplace_back([&, port = simulators[static_cast<std::size_t>(bus)]->device_path()] {
        try {
          bench::BareModbusLoop bare(port, kSlave, kTimeoutMs);
          for (std::uint64_t i = 0; i < kRoundsPerLine; ++i) {
            if (!bare.round()) failed.fetch_add(1);
          }
        } catch (const std::exception&) {
          failed.fetch_add(kRoundsPerLine);
        }
      });
    }
    for (std::thread& line : lines) line.join();
    const double taken = seconds(Clock::now() - started);
    state.SetIterationTime(taken);
    wall += taken;
    rounds += static_cast<double>(kRoundsPerLine) * buses;
  }
  const double rate = rounds / wall;
  bare_rates()[buses] = rate;
  state.counters["rounds_per_s"] = rate;
  state.counters["per_bus_rounds_per_s"] = rate / buses;
  if (bare_rates().count(1) != 0) state.counters["ratio_to_one_bus"] = rate / bare_rates()[1];
  state.counters["cpu_us_per_round"] = (process_cpu_seconds() - cpu_before) / rounds * 1e6;
  state.counters["failed_rounds"] = static_cast<double>(failed.load());
  state.counters["other_busy_cores"] = load.other_busy_cores();
}
BENCHMARK(BM_BareLoopScale)
    ->ArgName("buses")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The shared heap counters would make the bus threads wait on each other.
class HeapCountingOff {
 public:
  HeapCountingOff() { bench::count_heap(false); }
  ~HeapCountingOff() { bench::count_heap(true); }
  HeapCountingOff(const HeapCountingOff&) = delete;
  HeapCountingOff& operator=(const HeapCountingOff&) = delete;
};

// Total rounds per second of `buses` buses polled at once.
struct ScaleResult {
  double rounds_per_s = 0;
  double cpu_us_per_round = 0;
  double failed = 0;
  double round_p50_ms = 0;
  double setup_bytes_per_device = 0;
  double other_busy_cores = 0;
};

ScaleResult measure_scale(int buses, int repeats, benchmark::State* state) {
  bench::RuntimeBuses runtime(buses, kDevicesPerBus);
  runtime.poll(2);  // opens the lines, first rounds
  ScaleResult result;
  result.setup_bytes_per_device = runtime.setup_bytes_per_device();
  double rounds = 0, wall = 0;
  const HeapCountingOff heap_counting_off;
  const double cpu_before = process_cpu_seconds();
  const bench::MachineLoad load;
  auto one_poll = [&] {
    const double seconds_taken = seconds(runtime.poll(kRoundsPerDevice));
    if (state != nullptr) state->SetIterationTime(seconds_taken);
    wall += seconds_taken;
    rounds += static_cast<double>(runtime.completed_rounds());
    result.failed += static_cast<double>(runtime.failed_rounds());
  };
  if (state != nullptr) {
    for (auto _ : *state) one_poll();
  } else {
    for (int i = 0; i < repeats; ++i) one_poll();
  }
  result.cpu_us_per_round = (process_cpu_seconds() - cpu_before) / rounds * 1e6;
  result.other_busy_cores = load.other_busy_cores();
  result.rounds_per_s = rounds / wall;
  result.round_p50_ms = runtime.round_quantile_ms(0.5);
  return result;
}

// The one-bus figure the others are divided by: from this run's 1-bus
// benchmark, or measured here when the filter left it out.
std::map<int, double>& measured_rates() {
  static std::map<int, double> rates;
  return rates;
}

// `buses` simulated buses with 16 devices each, every device polled back to
// back, in one process; manual time is the wall time of one poll of 40
// rounds per device on every bus.
void BM_RuntimeBusScale(benchmark::State& state) {
  const int buses = static_cast<int>(state.range(0));
  ScaleResult result;
  try {
    result = measure_scale(buses, 0, &state);
    measured_rates()[buses] = result.rounds_per_s;
    if (measured_rates().count(1) == 0) {
      measured_rates()[1] = measure_scale(1, 5, nullptr).rounds_per_s;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double ratio = result.rounds_per_s / measured_rates()[1];
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  state.counters["rounds_per_s"] = result.rounds_per_s;
  state.counters["per_bus_rounds_per_s"] = result.rounds_per_s / buses;
  state.counters["ratio_to_one_bus"] = ratio;
  state.counters["target_ratio"] = 0.75 * std::min<double>(buses, cores);
  if (bare_rates().count(buses) != 0)
    state.counters["vs_bare"] = result.rounds_per_s / bare_rates()[buses];
  state.counters["failed_rounds"] = result.failed;
  state.counters["round_p50_us"] = result.round_p50_ms * 1e3;
  state.counters["cpu_us_per_round"] = result.cpu_us_per_round;
  state.counters["bytes_per_device"] = result.setup_bytes_per_device;
  state.counters["other_busy_cores"] = result.other_busy_cores;
}
BENCHMARK(BM_RuntimeBusScale)
    ->ArgName("buses")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
