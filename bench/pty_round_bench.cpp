// Round time over a pseudo-terminal QV520 simulator: the host runtime's whole
// path (bus thread, libmodbus link, device controller, the loaded plug-in,
// record lines) against a bare libmodbus loop making the same three reads,
// and the runtime's total throughput over several buses at once.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <chrono>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bare_modbus_loop.h"
#include "bench/machine_load.h"
#include "bench/pty_ping_pong.h"
#include "bench/runtime_buses.h"
#include "host/SMDSPDevice.h"
#include "host/SPModbus.h"
#include "runtime/device_controller.h"
#include "runtime/line_sink.h"
#include "runtime/plugin_library.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// CPU time of the whole process, every thread (simulators' included).
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Nearest rank, as the runtime's own round statistics take it.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(q * static_cast<double>(values.size()));
  const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

constexpr std::uint64_t kRoundsPerPhase = 200;
constexpr int kSlave = 1;
constexpr int kTimeoutMs = 500;

struct Phase {
  double wall_s = 0;        // the whole phase, line opening included
  double round_p50_ms = 0;  // median round
  double cpu_s = 0;         // CPU of the process meanwhile, the simulator's included
  double round_p95_ms = 0;
};

Phase bare_phase(const std::string& port, std::vector<double>& round_ms) {
  round_ms.clear();
  const double cpu_started = process_cpu_seconds();
  const auto started = Clock::now();
  bench::BareModbusLoop bare(port, kSlave, kTimeoutMs);
  for (std::uint64_t i = 0; i < kRoundsPerPhase; ++i) {
    const auto round_started = Clock::now();
    if (!bare.round()) throw std::runtime_error("bare loop: a read failed on " + port);
    round_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - round_started).count());
  }
  return Phase{seconds(Clock::now() - started), median(round_ms),
               process_cpu_seconds() - cpu_started, quantile(round_ms, 0.95)};
}

// The runtime polls from a bus thread started for the poll; the bare loop
// gets a fresh thread too, so both start from the same scheduling state.
Phase bare_phase_on_own_thread(const std::string& port, std::vector<double>& round_ms) {
  Phase phase;
  std::exception_ptr failure;
  std::thread line([&] {
    try {
      phase = bare_phase(port, round_ms);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  line.join();
  if (failure) std::rethrow_exception(failure);
  return phase;
}

Phase runtime_phase(bench::RuntimeBuses& runtime) {
  const double cpu_started = process_cpu_seconds();
  const double wall = seconds(runtime.poll(kRoundsPerPhase));
  const double cpu = process_cpu_seconds() - cpu_started;
  if (runtime.completed_rounds() != kRoundsPerPhase) {
    throw std::runtime_error("runtime: " + std::to_string(runtime.failed_rounds()) +
                             " rounds failed over the simulator");
  }
  return Phase{wall, runtime.round_quantile_ms(0.5), cpu, runtime.round_quantile_ms(0.95)};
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

  std::vector<double> bare_wall, runtime_wall, bare_p50, runtime_p50, bare_cpu, runtime_cpu;
  std::vector<double> bare_p95, runtime_p95;
  std::uint64_t runtime_allocations = 0;
  bool bare_first = true;
  try {
    for (auto _ : state) {
      Phase bare, host;
      if (bare_first) bare = bare_phase_on_own_thread(port, bare_round_ms);
      const bench::HeapCount before = bench::heap_count();
      host = runtime_phase(runtime);
      runtime_allocations += (bench::heap_count() - before).allocations;
      if (!bare_first) bare = bare_phase_on_own_thread(port, bare_round_ms);
      bare_first = !bare_first;
      bare_wall.push_back(bare.wall_s / kRoundsPerPhase);
      runtime_wall.push_back(host.wall_s / kRoundsPerPhase);
      bare_p50.push_back(bare.round_p50_ms);
      runtime_p50.push_back(host.round_p50_ms);
      bare_p95.push_back(bare.round_p95_ms);
      runtime_p95.push_back(host.round_p95_ms);
      bare_cpu.push_back(bare.cpu_s / kRoundsPerPhase);
      runtime_cpu.push_back(host.cpu_s / kRoundsPerPhase);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Each pair ran back to back on the same machine state: the median of the
  // pairs' ratios is what a load that changes during the run disturbs least.
  std::vector<double> ratios, p50_ratios;
  for (std::size_t i = 0; i < bare_wall.size(); ++i) {
    ratios.push_back(runtime_wall[i] / bare_wall[i]);
    p50_ratios.push_back(runtime_p50[i] / bare_p50[i]);
  }
  state.counters["bare_round_us"] = median(bare_wall) * 1e6;
  state.counters["runtime_round_us"] = median(runtime_wall) * 1e6;
  state.counters["ratio"] = median(ratios);
  state.counters["bare_p50_us"] = median(bare_p50) * 1e3;
  state.counters["runtime_p50_us"] = median(runtime_p50) * 1e3;
  state.counters["p50_ratio"] = median(p50_ratios);
  state.counters["bare_p95_us"] = median(bare_p95) * 1e3;
  state.counters["runtime_p95_us"] = median(runtime_p95) * 1e3;
  state.counters["bare_cpu_us_per_round"] = median(bare_cpu) * 1e6;
  state.counters["runtime_cpu_us_per_round"] = median(runtime_cpu) * 1e6;
  state.counters["runtime_allocs_per_round"] =
      static_cast<double>(runtime_allocations) /
      static_cast<double>(kRoundsPerPhase * static_cast<std::uint64_t>(state.iterations()));
}
BENCHMARK(BM_RuntimeVsBareLoop)->Iterations(20)->Unit(benchmark::kMillisecond);

// The host side of a round without the line: the runtime's device
// controller and record output (JSON line to /dev/null, analog signals and
// their checks) around the plug-in, the reads answered at once from the
// simulator's register image. Where the runtime's share of a round goes.
void BM_RuntimeHostRound(benchmark::State& state) {
  smd_runtime::DeviceConfig config;
  config.where = "devices[0]";
  config.data_id = 1;
  config.setting["appSetting"]["b_mode"] = "3";
  config.setting["thresholdSetting"] = Json::Value(Json::objectValue);
  config.signals["val_0500"].deadband = 1.0f;
  config.signals["val_0500"].high = 2000.0f;
  config.signals["val_0500"].low = 0.0f;
  const smd_runtime::RegisterImage image = bench::qv520_register_image();

  auto library = smd_runtime::PluginLibrary::open(SMD_PLUGIN_PATH);
  std::shared_ptr<SMDSPDevice> device = library->create_device(library->device_provider());
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  auto controller = std::make_shared<smd_runtime::DeviceController>(config);
  device->Init(controller, config.data_id, config.setting);
  device->InitSetting(config.setting);
  device->ao_names_ = smd_runtime::kAnalogSignalNames;
  controller->attach_outputs(smd_runtime::LineSink::open("/dev/null"), nullptr);

  std::uint64_t round = 0, responses = 0;
  auto poll_round = [&] {
    controller->begin_round();
    device->RefreshStatus();
    while (const std::optional<smd_runtime::PendingRead> read = controller->take_pending_read()) {
      for (int i = 0; i < read->count; ++i) {
        modbus->reg_buf_[i] = image.value(static_cast<std::uint16_t>(read->start + i), round);
      }
      modbus->process_payload(SPModbus::HOLDING_REGISTERS, static_cast<unsigned int>(read->count));
      ++responses;
    }
    ++round;
  };
  poll_round();
  responses = 0;
  const bench::HeapCount before = bench::heap_count();
  for (auto _ : state) poll_round();
  const bench::HeapCount spent = bench::heap_count() - before;
  if (responses != 3 * static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a round did not complete with three responses");
    return;
  }
  state.counters["allocs_per_round"] =
      benchmark::Counter(static_cast<double>(spent.allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RuntimeHostRound);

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
  std::vector<std::unique_ptr<smd_runtime::QV520Simulator>> simulators;
  for (int bus = 0; bus < buses; ++bus) {
    simulators.push_back(smd_runtime::QV520Simulator::serve_pty(bench::qv520_register_image(), kSlave));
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
  bench::count_heap(false);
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
  bench::count_heap(true);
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
  if (bare_rates().count(buses) != 0) state.counters["vs_bare"] = result.rounds_per_s / bare_rates()[buses];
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
