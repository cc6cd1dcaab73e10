// CPU and heap cost of one poll round through the loaded plug-in, and the
// memory one configured device takes.
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bench/allocation_counter.h"
#include "bench/immediate_host.h"
#include "bench/loaded_plugin.h"
#include "host/SPModbus.h"
#include "qv520/QV520.h"

namespace {

constexpr unsigned int kDataId = 7;

// The host's analog signals for a QV520 record.
const auto& kSignalNames = qv520::kAnalogSignalNames;

Json::Value parse_setting(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value setting;
  std::string errors;
  std::istringstream input(text);
  if (!Json::parseFromStream(builder, input, &setting, &errors)) {
    throw std::runtime_error("benchmark setting: " + errors);
  }
  return setting;
}

// The setting the example configs give a device.
const char* const kExampleSetting = R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {}})";

// A device in threshold-table mode with one entry per published value.
const char* const kThresholdTableSetting = R"({
  "appSetting": {"b_mode": "3"},
  "thresholdSetting": {
    "val_0500": {"SignalName": "Outlet pressure", "NMAlarmID": "406001001", "ID": "5050001", "SignalNumber": "1"},
    "val_0502": {"SignalName": "Inlet pressure", "NMAlarmID": "406001002", "ID": "5050002", "SignalNumber": "2"},
    "val_0504": {"SignalName": "Flow", "NMAlarmID": "406001003", "ID": "5050003", "SignalNumber": "3"}
  }
})";

void list_host_signals(SMDVDevice& device, int count) {
  for (int i = 0; i < count; ++i) {
    device.ao_names_.emplace_back(kSignalNames[i]);
    device.ao_values_[kSignalNames[i]] = 1500.0f;
  }
}

// Swallows what is written to it: no formatting is skipped, no write(2) made.
class DiscardingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Points std::cout at a discarding buffer for as long as it lives.
class ConsoleDiscarded {
 public:
  ConsoleDiscarded() : saved_(std::cout.rdbuf(&discard_)) {}
  ~ConsoleDiscarded() { std::cout.rdbuf(saved_); }
  ConsoleDiscarded(const ConsoleDiscarded&) = delete;
  ConsoleDiscarded& operator=(const ConsoleDiscarded&) = delete;

 private:
  DiscardingBuffer discard_;
  std::streambuf* saved_;
};

// One round per iteration: RefreshStatus, three responses, RoundDone.
// Arguments: how many analog signals the host lists for the device (0 or 3);
// whether the round's console line reaches a file descriptor (1: /dev/null,
// one write(2) per line as on a real console; 0: swallowed in-process, which
// leaves the plug-in's own CPU).
void BM_PluginRound(benchmark::State& state) {
  std::optional<ConsoleDiscarded> console;
  if (state.range(1) == 0) console.emplace();
  auto host = std::make_shared<bench::ImmediateHost>();
  std::unique_ptr<SMDSPDevice> device;
  try {
    device = bench::built_plugin().create_device();
    device->Init(host, kDataId, Json::Value());
    device->InitSetting(parse_setting(kExampleSetting));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto& modbus = dynamic_cast<SPModbus&>(*device);
  list_host_signals(*device, static_cast<int>(state.range(0)));
  host->poll_round(modbus);  // first round outside the count: lazy set-up in libraries

  std::uint64_t responses = 0;
  const std::uint64_t published_before = host->published();
  const bench::HeapCount before = bench::heap_count();
  for (auto _ : state) {
    responses += static_cast<std::uint64_t>(host->poll_round(modbus));
  }
  const bench::HeapCount spent = bench::heap_count() - before;

  const auto rounds = static_cast<std::uint64_t>(state.iterations());
  if (host->published() - published_before != rounds || responses != 3 * rounds) {
    state.SkipWithError("a round did not complete with three responses");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_round"] = benchmark::Counter(static_cast<double>(spent.allocations),
                                                          benchmark::Counter::kAvgIterations);
  state.counters["heap_bytes_per_round"] = benchmark::Counter(
      static_cast<double>(spent.allocated_bytes), benchmark::Counter::kAvgIterations);
  state.counters["responses_per_round"] =
      benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PluginRound)->ArgNames({"host_signals", "console_fd"})->ArgsProduct({{0, 3}, {1, 0}});

// One device per iteration: create, Init, InitSetting, then delete. The
// footprint is what the device holds once configured: the object itself
// (sizeof) and every heap block it keeps, with the allocator's per-block
// word. The setting's JSON tree is the host's and is parsed beforehand.
void BM_DeviceFootprint(benchmark::State& state, const char* setting_text, int host_signals) {
  Json::Value setting;
  try {
    setting = parse_setting(setting_text);
    bench::built_plugin();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto host = std::make_shared<bench::ImmediateHost>();
  bench::HeapCount held;
  for (auto _ : state) {
    const bench::HeapCount before = bench::heap_count();
    std::unique_ptr<SMDSPDevice> device = bench::built_plugin().create_device();
    device->Init(host, kDataId, Json::Value());
    device->InitSetting(setting);
    list_host_signals(*device, host_signals);
    held = bench::heap_count() - before;
    benchmark::DoNotOptimize(device.get());
  }
  const std::int64_t object_bytes = static_cast<std::int64_t>(sizeof(QV520));
  const std::int64_t heap_bytes = held.live_bytes + held.live_blocks * bench::kBlockOverheadBytes;
  state.counters["sizeof_device"] = static_cast<double>(object_bytes);
  state.counters["heap_blocks"] = static_cast<double>(held.live_blocks);
  // The object is one of the blocks: heap_bytes includes it.
  state.counters["bytes_per_device"] = static_cast<double>(heap_bytes);
  state.counters["beyond_object"] = static_cast<double>(heap_bytes - object_bytes);
}
BENCHMARK_CAPTURE(BM_DeviceFootprint, example_setting, kExampleSetting, 0);
BENCHMARK_CAPTURE(BM_DeviceFootprint, example_setting_host_signals_3, kExampleSetting, 3);
BENCHMARK_CAPTURE(BM_DeviceFootprint, table_3_signals_host_signals_3, kThresholdTableSetting, 3);

}  // namespace
