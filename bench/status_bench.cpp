// What the status page costs the host, on the listener's side and on the
// bus threads' side, each beside a bare reference measured in the same run:
//   - /api/v1/status for 1,000 devices, built (StatusJson) and fetched over
//     a keep-alive connection (StatusRequest), against fetching the page's
//     small icon over the same listener (BareRequest) and copying a text of
//     the same size (BareCopy);
//   - the recent values of a page of 60 devices with full windows;
//   - a bus thread's part: one record into the device's status board
//     (StatusRecord), against making the record's JSON line, which every
//     record costs the host anyway (RecordJson);
//   - a scrape of /metrics on a fresh connection while hostile clients use
//     the listener (Scrape*), against the same scrape of an idle listener
//     (ScrapeIdle): the time to its answer (median and worst), scrapes not
//     answered, and how far the process's resident memory grew.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/metric_registry.h"
#include "config/config.h"
#include "device/device_controller.h"
#include "metrics/metrics_server.h"
#include "poll/bus_loop.h"
#include "poll/modbus_link.h"
#include "qv520/qv520_record_layout.h"
#include "records/published_record.h"
#include "status/device_status_board.h"
#include "status_api/run_status.h"
#include "support/non_reading_clients.h"
#include "support/raw_http_client.h"

namespace {

using namespace smd::base;
using namespace smd::records;
using namespace smd::config;
using namespace smd::status;
using namespace smd::device;
using namespace smd::poll;
using namespace smd::metrics;
using namespace smd::status_api;

constexpr int kDevices = 1000;
constexpr int kDevicesPerBus = 100;
constexpr int kPageDevices = 60;

std::vector<unsigned char> record_bytes(int n) {
  std::vector<unsigned char> bytes(qv520::kRecordLength, 0);
  bytes[qv520::kVal0500Offset] = static_cast<unsigned char>(n);
  return bytes;
}

RecordArrival arrival(std::uint32_t id, const std::vector<unsigned char>& bytes,
                      SystemClock::time_point at) {
  RecordArrival record;
  record.data_id = id;
  record.type = kQV520RecordType;
  record.received_ms = received_ms_of(at);
  record.bytes = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return record;
}

// 1,000 devices on 10 TCP buses (never connected), each online with a
// record and a full window of recent values.
struct Fleet {
  Fleet() {
    configs.resize(kDevices);
    polled.resize(kDevices);
    std::vector<RunStatus::WatchedBus> buses;
    for (int i = 0; i < kDevices; ++i) {
      DeviceConfig& config = configs[i];
      config.data_id = static_cast<std::uint32_t>(i + 1);
      config.where = "devices[" + std::to_string(i) + "]";
      config.signals["val_0504"].high = 3000.0f;
      polled[i].config = &config;
      polled[i].controller = std::make_shared<DeviceController>(config);
      if (i % kDevicesPerBus == 0) {
        links.push_back(ModbusLink::tcp("127.0.0.1", 1502 + i / kDevicesPerBus, 0));
        buses.push_back({links.back().get(), {}});
      }
      buses.back().devices.push_back(&polled[i]);
    }
    status.watch(std::move(buses), {}, nullptr);
    const SystemClock::time_point now = SystemClock::now();
    for (int i = 0; i < kDevices; ++i) {
      const std::shared_ptr<DeviceStatusBoard> device = status.status_of(configs[i].data_id);
      device->online(now);
      const WindowOptions window;
      for (std::size_t p = 0; p < window.capacity; ++p) {
        const auto at = now - window.span + (window.span / window.capacity) * p;
        const std::vector<unsigned char> bytes = record_bytes(static_cast<int>(p));
        device->record(arrival(configs[i].data_id, bytes, at));
      }
    }
  }
  std::vector<DeviceConfig> configs;
  std::vector<PolledDevice> polled;
  std::vector<std::unique_ptr<ModbusLink>> links;
  RunStatus status;
};

Fleet& fleet() {
  static Fleet instance;
  return instance;
}

void StatusJson(benchmark::State& state) {
  Fleet& f = fleet();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = f.status.status_json();
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(StatusJson)->Unit(benchmark::kMillisecond);

void BareCopy(benchmark::State& state) {
  const std::string text(fleet().status.status_json().size(), 'x');
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BareCopy)->Unit(benchmark::kMillisecond);

void SamplesJson(benchmark::State& state) {
  Fleet& f = fleet();
  std::vector<std::uint32_t> ids;
  for (int i = 1; i <= kPageDevices; ++i) ids.push_back(static_cast<std::uint32_t>(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = f.status.samples_json(ids, 0);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SamplesJson)->Unit(benchmark::kMillisecond);

void fetch(benchmark::State& state, const char* path) {
  Fleet& f = fleet();
  MetricRegistry registry;
  const std::unique_ptr<MetricsServer> server =
      MetricsServer::start("127.0.0.1:0", registry, &f.status);
  httplib::Client client("127.0.0.1", server->port());
  client.set_keep_alive(true);
  for (auto _ : state) {
    const httplib::Result result = client.Get(path);
    if (!result || result->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(result->body.data());
  }
}

void StatusRequest(benchmark::State& state) { fetch(state, "/api/v1/status"); }
BENCHMARK(StatusRequest)->Unit(benchmark::kMillisecond);

void BareRequest(benchmark::State& state) { fetch(state, "/favicon.svg"); }
BENCHMARK(BareRequest)->Unit(benchmark::kMillisecond);

// /proc/self/status's VmHWM in MiB, after resetting it (clear_refs 5):
// the peak of what follows, not of the fleet's making.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// The probe's request: a page's 60 ids listed over and over, up to a
// request line of 2,019 bytes.
std::string repeated_ids_target() {
  std::string target = "/api/v1/samples?ids=";
  for (int i = 0; target.size() + 12 < 2019 - 14; i = (i + 1) % kPageDevices) {
    target += std::to_string(i + 1) + ",";
  }
  return target + "1";
}

// A registry of the size 1,000 devices give (three families per device).
const MetricRegistry& fleet_registry() {
  static const MetricRegistry* registry = [] {
    auto* r = new MetricRegistry;
    for (int i = 1; i <= kDevices; ++i) {
      const std::string id = std::to_string(i);
      r->gauge("smd_device_online", "Device online", {{"data_id", id}}).set(1);
      r->counter("smd_rounds_total", "Rounds completed", {{"data_id", id}}).add(1000);
      r->gauge("smd_value", "Latest value", {{"data_id", id}, {"signal", "val_0500"}}).set(1500);
    }
    return r;
  }();
  return *registry;
}

// Scrapes /metrics on a fresh connection each iteration while `hostile`
// runs; the time to each answer, and answers that did not come.
template <typename Hostile>
void scrape_beside(benchmark::State& state, Hostile start_hostile) {
  Fleet& f = fleet();
  const std::unique_ptr<MetricsServer> server =
      MetricsServer::start("127.0.0.1:0", fleet_registry(), &f.status);
  reset_peak_rss();
  [[maybe_unused]] const auto hostile = start_hostile(server->port());
  std::vector<double> times_ms;
  int failed = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    httplib::Client client("127.0.0.1", server->port());
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    const httplib::Result result = client.Get("/metrics");
    const auto took = std::chrono::steady_clock::now() - started;
    if (!result || result->status != 200) {
      ++failed;
      continue;
    }
    times_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(times_ms.begin(), times_ms.end());
  state.counters["p50_ms"] = times_ms.empty() ? 0 : times_ms[times_ms.size() / 2];
  state.counters["max_ms"] = times_ms.empty() ? 0 : times_ms.back();
  state.counters["failed"] = failed;
  state.counters["rss_peak_MiB"] = peak_rss_mib();
}

struct Nobody {};

void ScrapeIdle(benchmark::State& state) {
  scrape_beside(state, [](int) { return Nobody{}; });
}
BENCHMARK(ScrapeIdle)->Unit(benchmark::kMillisecond)->Iterations(40);

// Clients that read, each asking the repeated-ids request again at once.
class SampleReaders {
 public:
  SampleReaders(int port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        while (!stop_) client.Get(repeated_ids_target());
      });
    }
  }
  ~SampleReaders() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  SampleReaders(const SampleReaders&) = delete;
  SampleReaders& operator=(const SampleReaders&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void ScrapeBesideSampleReaders(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  scrape_beside(state, [count](int port) { return std::make_unique<SampleReaders>(port, count); });
}
BENCHMARK(ScrapeBesideSampleReaders)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(40);

void ScrapeBesideSampleNonReaders(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  scrape_beside(state, [count](int port) {
    return std::make_unique<raw_http::NonReaders>(port, count, raw_http::get(repeated_ids_target()),
                                                  1);
  });
}
BENCHMARK(ScrapeBesideSampleNonReaders)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(20);

void ScrapeBesideStatusNonReaders(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  scrape_beside(state, [count](int port) {
    return std::make_unique<raw_http::NonReaders>(port, count, raw_http::get("/api/v1/status"),
                                                  400);
  });
}
BENCHMARK(ScrapeBesideStatusNonReaders)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(20);

void StatusRecord(benchmark::State& state) {
  DeviceConfig config;
  config.data_id = 7;
  DeviceStatusBoard status(config);
  const std::vector<unsigned char> bytes = record_bytes(1);
  RecordArrival record = arrival(7, bytes, SystemClock::now());
  for (auto _ : state) {
    record.received_ms = received_ms_of(SystemClock::now());
    status.record(record);
  }
}
BENCHMARK(StatusRecord);

void RecordJson(benchmark::State& state) {
  const std::vector<unsigned char> bytes = record_bytes(1);
  const PublishedRecord record =
      decode_record(7, kQV520RecordType, bytes.data(), bytes.size(), SystemClock::now());
  for (auto _ : state) {
    const std::string line = record.json();
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(RecordJson);

}  // namespace
