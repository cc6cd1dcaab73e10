// Round time over a pseudo-terminal QV520 simulator: the host runtime's whole
// path (bus thread, libmodbus link, device controller, the loaded plug-in,
// record lines) against a bare libmodbus loop making the same three reads,
// and the runtime's total throughput over several buses at once.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bare_modbus_loop.h"
#include "bench/runtime_buses.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// CPU time of the whole process, every thread (simulators' included).
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr std::uint64_t kRoundsPerPhase = 300;
constexpr int kSlave = 1;
constexpr int kTimeoutMs = 500;

struct Phase {
  double wall_s = 0;        // the whole phase, line opening included
  double round_p50_ms = 0;  // median round
};

Phase bare_phase(const std::string& port, std::vector<double>& round_ms) {
  round_ms.clear();
  const auto started = Clock::now();
  bench::BareModbusLoop bare(port, kSlave, kTimeoutMs);
  for (std::uint64_t i = 0; i < kRoundsPerPhase; ++i) {
    const auto round_started = Clock::now();
    if (!bare.round()) throw std::runtime_error("bare loop: a read failed on " + port);
    round_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - round_started).count());
  }
  return Phase{seconds(Clock::now() - started), median(round_ms)};
}

Phase runtime_phase(bench::RuntimeBuses& runtime) {
  const double wall = seconds(runtime.poll(kRoundsPerPhase));
  if (runtime.completed_rounds() != kRoundsPerPhase) {
    throw std::runtime_error("runtime: " + std::to_string(runtime.failed_rounds()) +
                             " rounds failed over the simulator");
  }
  return Phase{wall, runtime.median_round_ms()};
}

// One device on one simulated line, polled back to back. Each iteration runs
// a phase of each (in alternating order, on the same simulator) so that
// both see the same machine; the counters compare them.
void BM_RuntimeVsBareLoop(benchmark::State& state) {
  bench::RuntimeBuses runtime(1, 1);
  const std::string port = runtime.line(0);
  std::vector<double> bare_round_ms;
  bare_round_ms.reserve(kRoundsPerPhase);
  bare_phase(port, bare_round_ms);  // warm-up
  runtime_phase(runtime);

  std::vector<double> bare_wall, runtime_wall, bare_p50, runtime_p50;
  std::uint64_t runtime_allocations = 0;
  bool bare_first = true;
  try {
    for (auto _ : state) {
      Phase bare, host;
      if (bare_first) bare = bare_phase(port, bare_round_ms);
      const bench::HeapCount before = bench::heap_count();
      host = runtime_phase(runtime);
      runtime_allocations += (bench::heap_count() - before).allocations;
      if (!bare_first) bare = bare_phase(port, bare_round_ms);
      bare_first = !bare_first;
      bare_wall.push_back(bare.wall_s / kRoundsPerPhase);
      runtime_wall.push_back(host.wall_s / kRoundsPerPhase);
      bare_p50.push_back(bare.round_p50_ms);
      runtime_p50.push_back(host.round_p50_ms);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double bare_us = median(bare_wall) * 1e6;
  const double runtime_us = median(runtime_wall) * 1e6;
  state.counters["bare_round_us"] = bare_us;
  state.counters["runtime_round_us"] = runtime_us;
  state.counters["ratio"] = runtime_us / bare_us;
  state.counters["bare_p50_us"] = median(bare_p50) * 1e3;
  state.counters["runtime_p50_us"] = median(runtime_p50) * 1e3;
  state.counters["p50_ratio"] = median(runtime_p50) / median(bare_p50);
  state.counters["runtime_allocs_per_round"] =
      static_cast<double>(runtime_allocations) /
      static_cast<double>(kRoundsPerPhase * static_cast<std::uint64_t>(state.iterations()));
}
BENCHMARK(BM_RuntimeVsBareLoop)->Iterations(10)->Unit(benchmark::kMillisecond);

constexpr int kDevicesPerBus = 16;
constexpr std::uint64_t kRoundsPerDevice = 40;

// Total rounds per second of `buses` buses polled at once.
struct ScaleResult {
  double rounds_per_s = 0;
  double cpu_us_per_round = 0;
  double failed = 0;
  double round_p50_ms = 0;
  double setup_bytes_per_device = 0;
};

ScaleResult measure_scale(int buses, int repeats, benchmark::State* state) {
  bench::RuntimeBuses runtime(buses, kDevicesPerBus);
  runtime.poll(2);  // opens the lines, first rounds
  ScaleResult result;
  result.setup_bytes_per_device = runtime.setup_bytes_per_device();
  double rounds = 0, wall = 0;
  bench::count_heap(false);
  const double cpu_before = process_cpu_seconds();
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
  bench::count_heap(true);
  result.rounds_per_s = rounds / wall;
  result.round_p50_ms = runtime.median_round_ms();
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
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  measured_rates()[buses] = result.rounds_per_s;
  if (measured_rates().count(1) == 0) measured_rates()[1] = measure_scale(1, 5, nullptr).rounds_per_s;
  const double ratio = result.rounds_per_s / measured_rates()[1];
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  state.counters["rounds_per_s"] = result.rounds_per_s;
  state.counters["per_bus_rounds_per_s"] = result.rounds_per_s / buses;
  state.counters["ratio_to_one_bus"] = ratio;
  state.counters["target_ratio"] = 0.75 * std::min<double>(buses, cores);
  state.counters["failed_rounds"] = result.failed;
  state.counters["round_p50_us"] = result.round_p50_ms * 1e3;
  state.counters["cpu_us_per_round"] = result.cpu_us_per_round;
  state.counters["bytes_per_device"] = result.setup_bytes_per_device;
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

// The same load without the runtime: one thread per simulated line making
// each of its 16 devices' rounds with the bare loop, as many rounds as the
// runtime makes. What the machine and its pseudo-terminals allow.
void BM_BareLoopScale(benchmark::State& state) {
  const int buses = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<smd_runtime::QV520Simulator>> simulators;
  for (int bus = 0; bus < buses; ++bus) {
    simulators.push_back(smd_runtime::QV520Simulator::serve_pty(bench::qv520_register_image(), kSlave));
  }
  constexpr std::uint64_t kRoundsPerLine = kDevicesPerBus * kRoundsPerDevice;
  std::atomic<std::uint64_t> failed{0};
  double rounds = 0, wall = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<std::thread> lines;
    for (int bus = 0; bus < buses; ++bus) {
      lines.emplace_back([&, port = simulators[static_cast<std::size_t>(bus)]->device_path()] {
        bench::BareModbusLoop bare(port, kSlave, kTimeoutMs);
        for (std::uint64_t i = 0; i < kRoundsPerLine; ++i) {
          if (!bare.round()) failed.fetch_add(1);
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
  static std::map<int, double> bare_rates;
  bare_rates[buses] = rate;
  state.counters["rounds_per_s"] = rate;
  state.counters["per_bus_rounds_per_s"] = rate / buses;
  if (bare_rates.count(1) != 0) state.counters["ratio_to_one_bus"] = rate / bare_rates[1];
  state.counters["cpu_us_per_round"] = (process_cpu_seconds() - cpu_before) / rounds * 1e6;
  state.counters["failed_rounds"] = static_cast<double>(failed.load());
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

}  // namespace
