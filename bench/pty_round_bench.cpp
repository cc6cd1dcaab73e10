// Round time over a pseudo-terminal QV520 simulator: the host runtime's whole
// path (bus thread, libmodbus link, device controller, the loaded plug-in,
// record lines) against a bare libmodbus loop making the same three reads,
// and the host side of a round on its own.
#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/run_outputs.h"
#include "bench/allocation_counter.h"
#include "bench/bare_modbus_loop.h"
#include "bench/runtime_buses.h"
#include "bench/timing.h"
#include "device/device_controller.h"
#include "device/device_setup.h"
#include "device/plugin_library.h"
#include "host/SMDSPDevice.h"
#include "host/SPModbus.h"
#include "output/console_capture.h"
#include "output/device_log.h"
#include "output/line_sink.h"
#include "output/line_writer.h"
#include "output/output_file.h"

namespace {

using bench::Clock;
using bench::median;
using bench::process_cpu_seconds;
using bench::quantile;
using bench::seconds;

constexpr std::uint64_t kRoundsPerPhase = 200;
constexpr int kSlave = 1;
constexpr int kTimeoutMs = 500;

struct Phase {
  double wall_s = 0;        // the whole phase, line opening included
  double round_p50_ms = 0;  // median completed round
  double round_p95_ms = 0;
  double cpu_s = 0;          // CPU of the process meanwhile, the simulator's included
  std::uint64_t failed = 0;  // rounds a read failed in
};

Phase bare_phase(const std::string& port, std::vector<double>& round_ms) {
  round_ms.clear();
  std::uint64_t failed = 0;
  const double cpu_started = process_cpu_seconds();
  const auto started = Clock::now();
  bench::BareModbusLoop bare(port, kSlave, kTimeoutMs);
  for (std::uint64_t i = 0; i < kRoundsPerPhase; ++i) {
    const auto round_started = Clock::now();
    if (!bare.round()) {
      ++failed;
      continue;
    }
    round_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - round_started).count());
  }
  return Phase{seconds(Clock::now() - started), median(round_ms), quantile(round_ms, 0.95),
               process_cpu_seconds() - cpu_started, failed};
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
  return Phase{wall, runtime.round_quantile_ms(0.5), runtime.round_quantile_ms(0.95), cpu,
               runtime.failed_rounds()};
}

// One device on one simulated line, polled back to back. Each iteration runs
// a phase of each (in alternating order, on the same simulator) so that
// both see the same machine; the counters compare them. The runtime's record
// lines and console text go to /dev/null (outputs_on_pipe:0) or to pipes
// drained by a reader thread each (outputs_on_pipe:1), which is where a
// console line per round written from the bus thread used to cost a third
// of a round.
void BM_RuntimeVsBareLoop(benchmark::State& state) {
  const bench::RuntimeOutputs outputs =
      state.range(0) != 0 ? bench::RuntimeOutputs::pipes : bench::RuntimeOutputs::null_device;
  std::unique_ptr<bench::RuntimeBuses> buses;
  std::vector<double> bare_round_ms;
  bare_round_ms.reserve(kRoundsPerPhase);
  try {
    buses = std::make_unique<bench::RuntimeBuses>(1, 1, outputs);
    bare_phase(buses->line(0), bare_round_ms);  // warm-up
    runtime_phase(*buses);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  bench::RuntimeBuses& runtime = *buses;
  const std::string port = runtime.line(0);

  std::vector<double> bare_wall, runtime_wall, bare_p50, runtime_p50, bare_cpu, runtime_cpu;
  std::vector<double> bare_p95, runtime_p95;
  std::uint64_t runtime_allocations = 0, bare_failed = 0, runtime_failed = 0;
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
      bare_failed += bare.failed;
      runtime_failed += host.failed;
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
  // A failed round costs a timeout or a reopened line; it should not happen
  // here, and a non-zero count says why a run looks slow.
  state.counters["bare_failed_rounds"] = static_cast<double>(bare_failed);
  state.counters["runtime_failed_rounds"] = static_cast<double>(runtime_failed);
  state.counters["runtime_allocs_per_round"] =
      static_cast<double>(runtime_allocations) /
      static_cast<double>(kRoundsPerPhase * static_cast<std::uint64_t>(state.iterations()));
}
BENCHMARK(BM_RuntimeVsBareLoop)
    ->ArgName("outputs_on_pipe")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Sixteen devices on one simulated line, as a site with a full RS-485 bus
// would have them, with every output of `run` on: records to a pipe a reader
// drains, console text to a device log file. The bare loop makes the same
// 16 x 1000 rounds (three reads each, one slave) on a thread of its own.
// Alternating pairs; the ratios are medians over the pairs. User CPU is the
// host's own work: the kernel's share of the pty traffic is the same for
// both and is left out.
void BM_SixteenDevicesOnOneLine(benchmark::State& state) {
  constexpr int kDevices = 16;
  constexpr std::uint64_t kRoundsPerDevice = 1000;
  std::unique_ptr<bench::RuntimeBuses> buses;
  try {
    buses = std::make_unique<bench::RuntimeBuses>(1, kDevices,
                                                  bench::RuntimeOutputs::pipe_and_device_log);
    buses->poll(50);  // warm-up: lines open, buffers grown
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string port = buses->line(0);
  const std::uint64_t rounds = kDevices * kRoundsPerDevice;
  std::vector<double> wall_ratios, user_ratios, bare_wall, runtime_wall, bare_user, runtime_user;
  std::uint64_t failed = 0;
  bool bare_first = true;
  auto bare_phase16 = [&](double& wall, double& user) {
    std::exception_ptr failure;
    std::thread line([&] {
      try {
        const double user_started = bench::process_user_cpu_seconds();
        const auto started = Clock::now();
        bench::BareModbusLoop bare(port, kSlave, kTimeoutMs);
        for (std::uint64_t i = 0; i < rounds; ++i) {
          if (!bare.round()) ++failed;
        }
        wall = seconds(Clock::now() - started);
        user = bench::process_user_cpu_seconds() - user_started;
      } catch (...) {
        failure = std::current_exception();
      }
    });
    line.join();
    if (failure) std::rethrow_exception(failure);
  };
  try {
    for (auto _ : state) {
      double bw = 0, bu = 0, rw = 0, ru = 0;
      if (bare_first) bare_phase16(bw, bu);
      const double user_started = bench::process_user_cpu_seconds();
      rw = seconds(buses->poll(kRoundsPerDevice));
      ru = bench::process_user_cpu_seconds() - user_started;
      failed += buses->failed_rounds();
      if (!bare_first) bare_phase16(bw, bu);
      bare_first = !bare_first;
      bare_wall.push_back(bw);
      runtime_wall.push_back(rw);
      bare_user.push_back(bu);
      runtime_user.push_back(ru);
      wall_ratios.push_back(rw / bw);
      user_ratios.push_back(ru / bu);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["bare_wall_s"] = median(bare_wall);
  state.counters["runtime_wall_s"] = median(runtime_wall);
  state.counters["ratio"] = median(wall_ratios);
  state.counters["bare_user_cpu_s"] = median(bare_user);
  state.counters["runtime_user_cpu_s"] = median(runtime_user);
  state.counters["user_cpu_ratio"] = median(user_ratios);
  state.counters["host_user_us_per_round"] =
      (median(runtime_user) - median(bare_user)) * 1e6 / static_cast<double>(rounds);
  state.counters["failed_rounds"] = static_cast<double>(failed);
}
BENCHMARK(BM_SixteenDevicesOnOneLine)->Iterations(6)->Unit(benchmark::kSecond);

// The host side of a round without the line, on the calling thread as on a
// bus thread: the runtime's device controller and outputs (the record and
// the console line handed to their writers, both on /dev/null; analog
// signals and their checks) around the plug-in, the reads answered at once
// from the simulator's register image. Where the bus thread's share of a
// round goes: its CPU time is the benchmark's CPU column.
void BM_RuntimeHostRound(benchmark::State& state) {
  smd::config::DeviceConfig config;
  config.where = "devices[0]";
  config.data_id = 1;
  config.setting["appSetting"]["b_mode"] = "3";
  config.setting["thresholdSetting"] = Json::Value(Json::objectValue);
  config.signals["val_0500"].deadband = 1.0f;
  config.signals["val_0500"].high = 2000.0f;
  config.signals["val_0500"].low = 0.0f;
  const smd::sim::RegisterImage image = bench::qv520_register_image();

  config.transport.baud = 9600;
  // The plug-in's console line goes where `run` sends it: captured from
  // std::cout and handed to a line writer (here on /dev/null).
  smd::output::ConsoleCapture console;
  smd::device::HostedDevice hosted;
  std::shared_ptr<smd::output::LineWriter> console_writer;
  std::shared_ptr<smd::output::LineSink> records;
  try {
    if (state.range(0) != 0) {
      const auto log = smd::output::DeviceLog::open("/dev/null");
      console.attach(log);
      console_writer = log;
    } else {
      console_writer = std::make_shared<smd::output::LineWriter>(
          "console /dev/null", smd::output::open_output_file("/dev/null", "console"));
      console.attach(console_writer);
    }
    auto library = smd::device::PluginLibrary::open(SMD_PLUGIN_PATH);
    hosted = smd::device::set_up_device(*library, library->device_provider(), config,
                                        "benchmark config");
    records = smd::output::LineSink::open("/dev/null");
    hosted.controller->attach_outputs(
        std::make_shared<smd::app::RunOutputs>(records, nullptr, nullptr));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::shared_ptr<SMDSPDevice>& device = hosted.device;
  SPModbus* modbus = hosted.modbus;
  smd::device::DeviceController* controller = hosted.controller.get();

  std::uint64_t round = 0, responses = 0;
  auto poll_round = [&] {
    controller->begin_round();
    device->RefreshStatus();
    while (const std::optional<smd::device::PendingRead> read = controller->take_pending_read()) {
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
  const std::uint64_t before_here = bench::thread_heap_allocations();
  // Rounds answered at once come faster than any writer writes; the
  // writers catch up, untimed, now and then, so no line is dropped (a
  // dropped line would cost the bus less than a written one).
  for (auto _ : state) {
    poll_round();
    if (round % 1024 == 0) {
      state.PauseTiming();
      records->flush(std::chrono::seconds(30));
      console_writer->flush(std::chrono::seconds(30));
      state.ResumeTiming();
    }
  }
  if (records->counts().dropped + console_writer->counts().dropped > 0) {
    state.SkipWithError("lines were dropped: the figures would flatter the bus thread");
    return;
  }
  const bench::HeapCount spent = bench::heap_count() - before;
  const std::uint64_t spent_here = bench::thread_heap_allocations() - before_here;
  if (responses != 3 * static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a round did not complete with three responses");
    return;
  }
  // The whole process (the writer threads making the record and console
  // texts included), and the bus thread alone.
  state.counters["allocs_per_round"] = benchmark::Counter(static_cast<double>(spent.allocations),
                                                          benchmark::Counter::kAvgIterations);
  state.counters["bus_thread_allocs_per_round"] =
      benchmark::Counter(static_cast<double>(spent_here), benchmark::Counter::kAvgIterations);
}
// device_log:1 sends the console text to a device log (times, devices and
// repeats made on its writer thread), as `run --device-log`.
BENCHMARK(BM_RuntimeHostRound)->ArgName("device_log")->Arg(0)->Arg(1);

}  // namespace
