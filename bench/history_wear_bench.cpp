// What the history costs a flash card, in real time: 50 devices at 250 ms
// (200 records/s) saved through the HistoryWriter with a real mosquitto
// and publisher taking them upstream (the acknowledged seqs saved by the
// writer), for a minute. Each figure is the bytes this process sent to
// storage (write_bytes of /proc/self/io) against the file's growth after a
// final checkpoint (page_count x page_size): the write amplification. The
// same run times each record from its save() to its arrival at a
// subscriber of the broker.
//
// Cases: a new file with the default settings (the target: at most 3 x);
// a file already holding 500,000 rows (each device's index leaves its own,
// as after days of running); the same with the age bound deleting as many
// rows as arrive (its figure is per row saved, since the file no longer
// grows); and a commit per record (commitIntervalMs 0), as before group
// commit. With the Sparkplug edge node beside the JSON publisher, on the
// same broker: its confirmed seqs saved in a commit of its own every 5 s,
// as before, or handed to the writer and saved by its commits.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "publish/mqtt_publisher.h"
#include "qv520/qv520_record_layout.h"
#include "sparkplug/edge_node.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "store/outbox.h"
#include "support/mqtt_broker.h"
#include "support/publishing_config.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t kPrefillRows = 500000;
constexpr std::uint32_t kTmpfsMagic = 0x01021994;

std::int64_t write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

std::vector<unsigned char> record_bytes(std::uint32_t data_id, std::uint32_t counter) {
  std::vector<unsigned char> bytes(qv520::kRecordLength, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(data_id >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
  const float values[] = {1500.0f + static_cast<float>(counter % 100), -1000.0f,
                          3000.5f + static_cast<float>(data_id)};
  std::memcpy(bytes.data() + qv520::kVal0500Offset, values, sizeof values);
  const unsigned char stamp[] = {0xEA, 0x07, 12, 18, 9, 30, 1};
  std::memcpy(bytes.data() + qv520::kStampOffset, stamp, sizeof stamp);
  return bytes;
}

// A record's time as a device whose clock is set gives it: the instant it
// was read, plus the device's clock offset. A constant time would turn the
// instant's index into one per device (each device's entries side by side
// under the one instant), which no polled device does.
std::string time_text(std::int64_t unix_s) {
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

std::int64_t now_unix_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A subscriber that notes when each device's seq arrived.
class ArrivalClock {
 public:
  explicit ArrivalClock(int port) {
    handle_ = mosquitto_new("wear-bench-subscriber", true, this);
    mosquitto_connect_callback_set(handle_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
    });
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<ArrivalClock*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<ArrivalClock*>(self)->arrived(m);
    });
    mosquitto_connect(handle_, "127.0.0.1", port, 30);
    mosquitto_loop_start(handle_);
    const auto deadline = Clock::now() + 20s;
    while (!subscribed_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~ArrivalClock() {
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
  }
  std::map<std::pair<std::uint32_t, std::int64_t>, Clock::time_point> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void arrived(const mosquitto_message* m) {
    const Clock::time_point now = Clock::now();
    const std::string topic = m->topic;
    if (topic.size() < 7 || topic.compare(topic.size() - 7, 7, "/record") != 0) return;
    const std::string payload(static_cast<const char*>(m->payload), m->payloadlen);
    const std::size_t seq_at = payload.find("\"seq\":");
    const std::size_t slash = topic.rfind('/', topic.size() - 8);
    if (seq_at == std::string::npos || slash == std::string::npos) return;
    const auto data_id = static_cast<std::uint32_t>(std::stoul(topic.substr(slash + 1)));
    const std::int64_t seq = std::stoll(payload.substr(seq_at + 6));
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.emplace(std::make_pair(data_id, seq), now);
  }

  mosquitto* handle_ = nullptr;
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::int64_t>, Clock::time_point> arrivals_;
};

smd::config::HostConfig host_config(int port, int devices) {
  return publishing_config(port, devices, "wear-bench");
}

// Where the edge node's confirmed seqs are saved; off: no edge node.
enum class SparkplugProgress { off, own_commits, in_writers_commit };

smd::config::HostConfig edge_node_config(int port, int devices) {
  smd::config::HostConfig config = publishing_config(port, devices, "wear-bench");
  config.mqtt.reset();
  smd::config::SparkplugConfig sparkplug;
  sparkplug.broker.host = "127.0.0.1";
  sparkplug.broker.port = port;
  sparkplug.broker.client_id = "wear-bench-edge";
  sparkplug.group_id = "plant";
  sparkplug.edge_node_id = "wear-bench";
  config.sparkplug = sparkplug;
  return config;
}

// The edge node's rows confirmed by the broker reach every saved one, or the bound.
bool edge_node_caught_up(const smd::sparkplug::EdgeNode& node, std::size_t saved) {
  const auto until = Clock::now() + 30s;
  while (node.stats().records_confirmed < saved && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return node.stats().records_confirmed >= saved;
}

struct WearCase {
  int devices = 50;
  std::chrono::milliseconds period{250};  // 200 records/s from 50 devices
  bool prefilled = false;
  std::optional<std::int64_t> max_age_s;
  std::optional<std::chrono::milliseconds> commit_interval;
  std::chrono::seconds length{60};
  // Each device's clock this many seconds further off than the one before
  // (0: all set alike).
  std::int64_t clock_spread_s = 0;
  SparkplugProgress sparkplug = SparkplugProgress::off;
  std::int64_t clock_offset_s(std::uint32_t data_id) const {
    return clock_spread_s * static_cast<std::int64_t>(data_id);
  }
};

// Rows already there, all acknowledged, dated so that with `max_age_s` the
// oldest expire at the rate new ones arrive.
void prefill(const std::string& path, const WearCase& c) {
  const std::optional<std::int64_t> max_age_s = c.max_age_s;
  const int devices = c.devices;
  const std::chrono::milliseconds period = c.period;
  auto store = smd::store::HistoryStore::open(path);
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::int64_t per_second = devices * 1000 / period.count();
  std::vector<smd::store::PendingRecord> batch;
  std::map<std::uint32_t, std::int64_t> acked;
  for (std::int64_t i = 0; i < kPrefillRows; ++i) {
    const auto id = static_cast<std::uint32_t>(1 + i % devices);
    const std::vector<unsigned char> bytes = record_bytes(id, static_cast<std::uint32_t>(i));
    const std::int64_t read_at = now_s - (kPrefillRows - i) / per_second + c.clock_offset_s(id);
    batch.push_back(smd::store::pending_record(id, kQV520RecordType, time_text(read_at),
                                               bytes.data(), bytes.size()));
    ++acked[id];
    if (batch.size() == 10000 || i + 1 == kPrefillRows) {
      // The first rows just at the bound, the others after them in order.
      const std::int64_t age = max_age_s ? *max_age_s - i / per_second : 0;
      // Acknowledged by each publisher the case runs.
      smd::store::HistoryStore::BatchProgress progress;
      progress.mqtt.assign(acked.begin(), acked.end());
      if (c.sparkplug != SparkplugProgress::off) progress.sparkplug = progress.mqtt;
      store->save_batch(batch, progress, 10000, now_s - age);
      batch.clear();
    }
  }
  store->checkpoint(true);
}

void run_case(benchmark::State& state, const WearCase& c) {
  mosquitto_lib_init();
  TempFolder folder("smd-wear-bench");
  struct statfs fs {};
  if (::statfs(folder.path().c_str(), &fs) == 0 && fs.f_type == kTmpfsMagic) {
    state.SkipWithError("the temporary folder is on tmpfs, which counts no writes; set TMPDIR");
    return;
  }
  const std::string path = folder.file("history.db");
  if (c.prefilled) prefill(path, c);
  MosquittoBroker broker(folder.file(""));
  broker.start();
  auto store = std::shared_ptr<smd::store::HistoryStore>(smd::store::HistoryStore::open(path));
  for (auto _ : state) {
    smd::store::HistoryWriterOptions options;
    options.publishing = true;
    if (c.max_age_s) options.retention.max_age_s = c.max_age_s;
    if (c.commit_interval) options.commit_interval = *c.commit_interval;
    auto writer = std::make_shared<smd::store::HistoryWriter>(store, options);
    ArrivalClock arrivals(broker.port());
    auto publisher =
        std::make_shared<smd::publish::MqttPublisher>(host_config(broker.port(), c.devices));
    publisher->start(path, [writer](const smd::store::HistoryStore::AckedSeqs& acked) {
      writer->save_progress(acked);
    });
    std::unique_ptr<smd::sparkplug::EdgeNode> edge_node;
    if (c.sparkplug != SparkplugProgress::off) {
      store->set_publishers(true, true);
      smd::sparkplug::EdgeNodeOptions edge_options;
      smd::store::ProgressSink progress;
      if (c.sparkplug == SparkplugProgress::own_commits) {
        edge_options.save_every = 5s;  // as before: at most the commit interval
      } else {
        progress = [writer](const smd::store::HistoryStore::AckedSeqs& confirmed) {
          writer->save_sparkplug_progress(confirmed);
        };
      }
      edge_node = std::make_unique<smd::sparkplug::EdgeNode>(
          edge_node_config(broker.port(), c.devices), "wear-bench", edge_options);
      edge_node->start(path, progress);
    }
    store->set_commit_listener([&](std::uint32_t id) {
      publisher->record_committed(id);
      if (edge_node) edge_node->record_committed(id);
    });
    std::map<std::uint32_t, std::int64_t> next_seq;
    {
      const auto outbox = smd::store::Outbox::open(path);
      for (int id = 1; id <= c.devices; ++id) {
        const auto data_id = static_cast<std::uint32_t>(id);
        next_seq[data_id] = outbox->newest_seq(data_id);
      }
    }
    // After a checkpoint that empties the log, the file's size is its
    // page_count x page_size.
    store->checkpoint(true);
    const std::int64_t size_before = store->file_bytes();
    const std::int64_t written_before = write_bytes();
    std::vector<std::pair<std::pair<std::uint32_t, std::int64_t>, Clock::time_point>> saves;
    const auto step = c.period / c.devices;
    const auto start = Clock::now();
    std::uint32_t counter = 0;
    for (auto at = start; at < start + c.length; at += step) {
      std::this_thread::sleep_until(at);
      const auto id = static_cast<std::uint32_t>(1 + counter % c.devices);
      const std::vector<unsigned char> bytes = record_bytes(id, counter++);
      const std::string time = time_text(now_unix_s() + c.clock_offset_s(id));
      writer->save(id, kQV520RecordType, time, bytes.data(), bytes.size());
      saves.push_back({{id, ++next_seq[id]}, Clock::now()});
    }
    writer->flush(60s);
    // Every record upstream, or the bound.
    const auto drain_until = Clock::now() + 30s;
    while (arrivals.arrivals().size() < saves.size() && Clock::now() < drain_until) {
      std::this_thread::sleep_for(10ms);
    }
    const bool edge_caught_up = !edge_node || edge_node_caught_up(*edge_node, saves.size());
    store->set_commit_listener(nullptr);
    publisher->stop();
    if (edge_node) edge_node->stop();
    writer->close(60s);
    store->checkpoint(true);
    const std::int64_t written = write_bytes() - written_before;
    const std::int64_t growth = store->file_bytes() - size_before;

    const auto arrived = arrivals.arrivals();
    std::vector<double> latency_ms;
    for (const auto& [key, saved_at] : saves) {
      const auto found = arrived.find(key);
      if (found == arrived.end()) continue;
      latency_ms.push_back(
          std::chrono::duration<double, std::milli>(found->second - saved_at).count());
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    const auto quantile = [&](double q) {
      if (latency_ms.empty()) return -1.0;
      return latency_ms[std::min(
          latency_ms.size() - 1,
          static_cast<std::size_t>(q * static_cast<double>(latency_ms.size())))];
    };
    state.counters["records"] = static_cast<double>(saves.size());
    state.counters["arrived"] = static_cast<double>(latency_ms.size());
    state.counters["written_per_record_B"] =
        static_cast<double>(written) / static_cast<double>(saves.size());
    state.counters["growth_per_record_B"] =
        static_cast<double>(growth) / static_cast<double>(saves.size());
    state.counters["write_vs_growth_x"] =
        growth > 0 ? static_cast<double>(written) / static_cast<double>(growth) : 0;
    state.counters["latency_p50_ms"] = quantile(0.5);
    state.counters["latency_p99_ms"] = quantile(0.99);
    state.counters["latency_max_ms"] = latency_ms.empty() ? -1 : latency_ms.back();
    if (edge_node) {
      state.counters["sparkplug_confirmed"] =
          static_cast<double>(edge_node->stats().records_confirmed);
      if (!edge_caught_up) state.SkipWithError("the edge node did not confirm every row");
    }
  }
  broker.stop();
}

void BM_WearNewFileDefaults(benchmark::State& state) { run_case(state, {}); }
void BM_WearFileOf500kRows(benchmark::State& state) {
  run_case(state, {50, 250ms, true, {}, {}, 60s});
}
void BM_WearFileOf500kRowsAgeBoundDeleting(benchmark::State& state) {
  run_case(state, {50, 250ms, true, 3600, {}, 60s});
}
// Devices whose clocks are minutes apart: each one's instants are a range
// of the instant's index of their own.
void BM_WearFileOf500kRowsClocksApart(benchmark::State& state) {
  run_case(state, {50, 250ms, true, {}, {}, 60s, 600});
}
void BM_WearCommitPerRecord(benchmark::State& state) {
  run_case(state, {50, 250ms, false, {}, 0ms, 20s});
}
// The Sparkplug edge node too: its progress in commits of its own, as
// before, and in the writer's.
void BM_WearNewFileSparkplugOwnCommits(benchmark::State& state) {
  WearCase c;
  c.sparkplug = SparkplugProgress::own_commits;
  run_case(state, c);
}
void BM_WearNewFileSparkplugInWritersCommit(benchmark::State& state) {
  WearCase c;
  c.sparkplug = SparkplugProgress::in_writers_commit;
  run_case(state, c);
}
void BM_WearFileOf500kRowsSparkplugOwnCommits(benchmark::State& state) {
  WearCase c;
  c.prefilled = true;
  c.sparkplug = SparkplugProgress::own_commits;
  run_case(state, c);
}
void BM_WearFileOf500kRowsSparkplugInWritersCommit(benchmark::State& state) {
  WearCase c;
  c.prefilled = true;
  c.sparkplug = SparkplugProgress::in_writers_commit;
  run_case(state, c);
}
// The sizing example: 100 devices at 1 s (100 records/s), after days of it.
void BM_Wear100DevicesAt1sFileOf500kRows(benchmark::State& state) {
  run_case(state, {100, 1000ms, true, {}, {}, 60s});
}

}  // namespace

BENCHMARK(BM_WearNewFileDefaults)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearFileOf500kRows)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearFileOf500kRowsAgeBoundDeleting)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearFileOf500kRowsClocksApart)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearNewFileSparkplugOwnCommits)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearNewFileSparkplugInWritersCommit)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearFileOf500kRowsSparkplugOwnCommits)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearFileOf500kRowsSparkplugInWritersCommit)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WearCommitPerRecord)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Wear100DevicesAt1sFileOf500kRows)->Iterations(1)->Unit(benchmark::kSecond);
