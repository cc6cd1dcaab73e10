// How long `smd-host run` takes from exec to its first Modbus request, and
// from SIGTERM to its exit while its device waits for its next round (60 s
// away), against bare references in the same run: `smd-host read` (one
// request, no plug-in, no threads) for the start, and `smd-host simulate`
// (a process that waits in sigwait and has one thread to stop) for the
// stop. The slave is the in-process TCP simulator on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime_buses.h"
#include "sim/qv520_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pid_t spawn(std::vector<std::string> args) {
  args.insert(args.begin(), SMD_HOST_EXECUTABLE);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Spins (with short naps) until the simulator has seen `requests`.
void wait_for_requests(const smd::sim::QV520Simulator& simulator, std::uint64_t requests) {
  const auto bound = Clock::now() + std::chrono::seconds(10);
  while (simulator.stats().requests < requests) {
    if (Clock::now() > bound) throw std::runtime_error("no request reached the simulator");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

double stop_ms(pid_t pid) {
  const auto signalled = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return ms_since(signalled);
}

struct Sample {
  double start_ms = 0, stop_ms = 0;
};

Sample host_sample(const smd::sim::QV520Simulator& simulator, const std::string& config) {
  Sample s;
  const std::uint64_t before = simulator.stats().requests;
  const auto started = Clock::now();
  const pid_t pid = spawn({"run", "--config", config, "--records", "/dev/null"});
  wait_for_requests(simulator, before + 1);
  s.start_ms = ms_since(started);
  // Its round is three reads; then the device waits for its next round.
  wait_for_requests(simulator, before + 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.stop_ms = stop_ms(pid);
  return s;
}

Sample bare_sample(const smd::sim::QV520Simulator& simulator, int port) {
  Sample s;
  const std::uint64_t before = simulator.stats().requests;
  const auto started = Clock::now();
  const pid_t reader = spawn({"read", "--tcp", "127.0.0.1:" + std::to_string(port), "--slave", "1",
                              "--address", "0x0101", "--count", "2"});
  wait_for_requests(simulator, before + 1);
  s.start_ms = ms_since(started);
  waitpid(reader, nullptr, 0);
  const std::string registers = "/tmp/smd-start-stop-registers-" + std::to_string(getpid());
  const pid_t idle = spawn({"simulate", "--registers", registers, "--tcp", "127.0.0.1:0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in its sigwait by then
  s.stop_ms = stop_ms(idle);
  return s;
}

void BM_StartUpAndStop(benchmark::State& state) {
  const smd::sim::RegisterImage image = bench::qv520_register_image();
  auto simulator = smd::sim::QV520Simulator::serve_tcp(image, 1, "127.0.0.1", 0);
  const int port = simulator->tcp_port();
  const std::string folder = "/tmp/smd-start-stop-" + std::to_string(getpid());
  const std::string config = folder + ".json";
  const std::string registers = "/tmp/smd-start-stop-registers-" + std::to_string(getpid());
  std::ofstream(registers) << R"({"0x0101": 1})";
  std::ofstream(config) << R"({"plugin": ")" << SMD_PLUGIN_PATH
                        << R"(", "devices": [{"dataId": 7, "pollIntervalMs": 60000,)"
                        << R"( "transport": {"kind": "tcp", "host": "127.0.0.1", "port": )" << port
                        << R"(}, "setting": {"appSetting": {"b_mode": "1"}}}]})";
  Sample host_total, bare_total;
  int samples = 0;
  for (auto _ : state) {
    const Sample host = host_sample(*simulator, config);
    const Sample bare = bare_sample(*simulator, port);
    host_total.start_ms += host.start_ms;
    host_total.stop_ms += host.stop_ms;
    bare_total.start_ms += bare.start_ms;
    bare_total.stop_ms += bare.stop_ms;
    ++samples;
    state.SetIterationTime((host.start_ms + host.stop_ms) / 1000.0);
  }
  std::remove(config.c_str());
  std::remove(registers.c_str());
  const double n = samples > 0 ? samples : 1;
  state.counters["run_start_ms"] = host_total.start_ms / n;
  state.counters["read_start_ms"] = bare_total.start_ms / n;
  state.counters["start_ratio"] = host_total.start_ms / bare_total.start_ms;
  state.counters["run_stop_ms"] = host_total.stop_ms / n;
  state.counters["simulate_stop_ms"] = bare_total.stop_ms / n;
  state.counters["stop_ratio"] = host_total.stop_ms / bare_total.stop_ms;
}
BENCHMARK(BM_StartUpAndStop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
