// The Sparkplug edge node draining a backlog of 100,000 saved records as
// historical DDATA to a mosquitto broker on 127.0.0.1 that the benchmark
// starts itself, against a bare libmosquitto loop publishing the same bytes
// to the same topics at QoS 0. Both are counted as rows a host application
// subscribed to the node's DDATA decoded; the node's run must lose none.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/timing.h"
#include "config/config.h"
#include "qv520/qv520_record_layout.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/sparkplug_payload.pb.h"
#include "store/history_store.h"
#include "support/edge_node_config.h"
#include "support/mqtt_broker.h"

namespace {

using bench::Clock;
using bench::median;
using bench::seconds;

// Sends one set of rows down two paths and compares the rates. The history file is filled once, a
// first drain through the node records its payloads, and each iteration then times the node and
// the bare loop against the same subscriber. That subscriber is the finish line for both: it
// collects distinct rows on its network thread and wakes the timing thread when the count is
// complete. It must be reset before each run, and the publishers must run one at a time, since it
// cannot tell whose rows arrive.
constexpr int kDevices = 4;
constexpr int kRecordsPerDevice = 25000;
// 4 x 25,000 = 100,000 distinct pairs of topic and value; wait_all takes this count as complete.
constexpr std::size_t kRecords = std::size_t{kDevices} * kRecordsPerDevice;
// Longest wait for one run's rows; a single lost row keeps the count short and makes the run fail
// after this time.
constexpr auto kBound = std::chrono::seconds(300);

// Rows of devices 1..kDevices whose val_0500 is the row's number, so the
// host application tells each row apart.
void fill_history(const std::string& db) {
  auto store = smd::store::HistoryStore::open(db, smd::store::HistoryStore::Sync::normal);
  std::vector<smd::store::PendingRecord> batch;
  for (int n = 1; n <= kRecordsPerDevice; ++n) {
    for (std::uint32_t id = 1; id <= kDevices; ++id) {
      std::vector<unsigned char> record(qv520::kRecordLength, 0);
      std::memcpy(record.data(), &id, sizeof id);
      // Whole numbers up to 25,000 are exact in a float, so take gets the same number back when it
      // casts to int.
      const float value = static_cast<float>(n);
      std::memcpy(record.data() + qv520::kVal0500Offset, &value, sizeof value);
      const unsigned char stamp[] = {0xEA, 0x07, 12, 18, 9, 30, 1};
      std::memcpy(record.data() + qv520::kStampOffset, stamp, sizeof stamp);
      batch.push_back(smd::store::pending_record(id, kQV520RecordType, "2026-12-18T09:30:01+01:00",
                                                 record.data(), record.size()));
    }
    // Four records are added per n, so a batch fills at n = 500, 1000 and so on, 50 batches in
    // all; the second condition flushes a remainder if the counts stop dividing evenly.
    if (batch.size() >= 2000 || n == kRecordsPerDevice) {
      if (store->save_batch(batch, 5000).outcome !=
          smd::store::HistoryStore::BatchResult::Outcome::saved) {
        throw std::runtime_error("cannot fill " + db);
      }
      batch.clear();
    }
  }
}

// Subscribed to the node's DDATA: decodes every payload and keeps the rows
// it saw (device topic, val_0500), and the payloads of the first run as the
// bare loop's input.
class DecodingHostApp {
 public:
  // Sets the callbacks before connecting, so that none is missed, then blocks until the broker has
  // confirmed the subscription. A QoS 0 message published earlier would not reach this client, and
  // the count could not be completed.
  explicit DecodingHostApp(int port) {
    handle_ = mosquitto_new("bench-host-app", true, this);
    mosquitto_connect_callback_set(handle_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "spBv1.0/plant/DDATA/#", 0);
    });
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
      auto* app = static_cast<DecodingHostApp*>(self);
      std::lock_guard<std::mutex> lock(app->mutex_);
      app->subscribed_ = true;
      app->changed_.notify_all();
    });
    mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<DecodingHostApp*>(self)->take(m);
    });
    mosquitto_connect_async(handle_, "127.0.0.1", port, 30);
    mosquitto_loop_start(handle_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return subscribed_; })) {
      throw std::runtime_error("the host application did not subscribe");
    }
  }
  // The order matters: the unforced loop_stop joins the network thread, which ends only after the
  // disconnect, and the handle may be freed only when no callback can still use it or this object.
  ~DecodingHostApp() {
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
  }

  // Starts a new count. kept_ is left as it is, so the payloads recorded in the first drain
  // outlive the later resets.
  void reset(bool keep_payloads) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.clear();
    keep_ = keep_payloads;
  }
  bool wait_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return rows_.size() >= kRecords; });
  }
  std::vector<std::pair<std::string, std::string>> payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }

 private:
  // Runs on the network thread and decodes before taking the lock. A payload counts as one row,
  // named by its first metric; a repeated row changes nothing in the set, so duplicates cannot
  // stand in for lost rows. Payloads that do not parse or hold no metrics are passed over.
  void take(const mosquitto_message* m) {
    smd::sparkplug::wire::SparkplugPayload payload;
    if (!payload.ParseFromArray(m->payload, m->payloadlen) || payload.metrics_size() == 0) return;
    const int n = static_cast<int>(payload.metrics(0).float_value());
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.insert({m->topic, n});
    if (keep_) {
      kept_.emplace_back(m->topic,
                         std::string(static_cast<const char*>(m->payload), m->payloadlen));
    }
    if (rows_.size() >= kRecords) changed_.notify_all();
  }

  mosquitto* handle_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  bool keep_ = false;
  std::set<std::pair<std::string, int>> rows_;
  std::vector<std::pair<std::string, std::string>> kept_;
};

smd::config::HostConfig bench_config(int port) {
  smd::config::HostConfig config = edge_node_config(port);
  config.devices.clear();
  for (std::uint32_t id = 1; id <= kDevices; ++id) {
    smd::config::DeviceConfig device;
    device.data_id = id;
    config.devices.push_back(device);
  }
  return config;
}

void exec_sql(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

// The whole backlog through the node, from its start to the last row decoded.
double edge_node_seconds(const smd::config::HostConfig& config, const std::string& db,
                         DecodingHostApp& app, bool keep) {
  // The rows stay in the database; with the progress cleared, the node has the whole backlog to
  // send again in this run.
  exec_sql(db, "DELETE FROM sparkplug_progress");
  app.reset(keep);
  smd::sparkplug::EdgeNode node(config, "bench");
  const auto started = Clock::now();
  node.start(db);
  if (!app.wait_all()) throw std::runtime_error("the node's rows did not all arrive");
  // Read before stop, so shutting the node down is not part of the figure.
  const double elapsed = seconds(Clock::now() - started);
  node.stop();
  return elapsed;
}

// The reference: connect, publish every payload at QoS 0, until the last
// row is decoded.
double bare_loop_seconds(int port, const std::vector<std::pair<std::string, std::string>>& messages,
                         DecodingHostApp& app) {
  app.reset(false);
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
  } state;
  mosquitto* m = mosquitto_new("bare-bench", true, &state);
  mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
    auto* s = static_cast<State*>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->connected = rc == 0;
    s->changed.notify_all();
  });
  const auto started = Clock::now();
  mosquitto_connect_async(m, "127.0.0.1", port, 30);
  mosquitto_loop_start(m);
  {
    // A refused connection leaves connected false, so publishing begins only after the broker has
    // accepted the client.
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.connected; });
  }
  for (const auto& [topic, payload] : messages) {
    mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      0, false);
  }
  const bool all = app.wait_all();
  const double elapsed = seconds(Clock::now() - started);
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  if (!all) throw std::runtime_error("the bare loop's rows did not all arrive");
  return elapsed;
}

void BM_HistoricalDrainVsBareQos0(benchmark::State& state) {
  mosquitto_lib_init();
  TempFolder folder("smd-sparkplug-bench");
  const std::string db = folder.file("history.db");
  // Destroyed in reverse order: the subscriber goes before the broker it is connected to, and the
  // folder with the database goes last.
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<DecodingHostApp> app;
  std::vector<std::pair<std::string, std::string>> messages;
  smd::config::HostConfig config;
  try {
    broker = std::make_unique<MosquittoBroker>(folder.file(""));
    broker->start();
    fill_history(db);
    app = std::make_unique<DecodingHostApp>(broker->port());
    config = bench_config(broker->port());
    // A first drain gives the bytes the bare loop sends.
    edge_node_seconds(config, db, *app, true);
    messages = app->payloads();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> bare, node, ratios;
  bool bare_first = true;
  for (auto _ : state) {
    double b = 0, n = 0;
    try {
      if (bare_first) b = bare_loop_seconds(broker->port(), messages, *app);
      n = edge_node_seconds(config, db, *app, false);
      if (!bare_first) b = bare_loop_seconds(broker->port(), messages, *app);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    // Swapping the order each time gives three iterations with the bare loop first and three with
    // the node first, so an effect of going second does not fall on one side only.
    bare_first = !bare_first;
    bare.push_back(kRecords / b);
    node.push_back(kRecords / n);
    // Time ratio of one pair, equal to the node's rate over the bare rate: b = 2 s and n = 4 s
    // give 50,000 and 25,000 rows/s and a ratio of 0.5.
    ratios.push_back(b / n);
  }
  state.counters["bare_rows_per_s"] = median(bare);
  state.counters["node_rows_per_s"] = median(node);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_HistoricalDrainVsBareQos0)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
