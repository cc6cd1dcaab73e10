// MQTT publishing at QoS 1 to a mosquitto broker on 127.0.0.1 that the
// benchmark starts itself: records per second through the outbox (read from
// the history, acknowledged by PUBACK, progress saved) against a bare
// libmosquitto loop publishing the same payloads with the same window; and
// what the publisher costs a round over the pty simulator when every round's
// record is saved and published.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime_buses.h"
#include "bench/timing.h"
#include "config/config.h"
#include "publish/mqtt_publisher.h"
#include "qv520/qv520_record_layout.h"
#include "store/history_store.h"
#include "store/history_writer.h"
#include "store/outbox.h"
#include "support/host_process.h"
#include "support/mqtt_broker.h"
#include "support/publishing_config.h"
#include "support/tcp_proxy.h"

namespace {

using bench::Clock;
using bench::median;
using bench::seconds;

constexpr int kDevices = 4;
constexpr int kRecordsPerDevice = 5000;
constexpr int kRecords = kDevices * kRecordsPerDevice;
// As the publisher's first window.
constexpr int kWindow = 256;
// The slow uplink: a proxy adding this much each way (a 500 ms round trip,
// as over a cellular link), and the reference's window: the whole backlog.
constexpr auto kUplinkDelay = std::chrono::milliseconds(250);
constexpr int kWholeBacklog = kRecords;
constexpr std::uint64_t kRoundsPerPhase = 200;

void exec_sql(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_busy_timeout(handle, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  if (rc != SQLITE_OK) throw std::runtime_error(db + ": " + text);
}

smd::config::HostConfig host_config(int port, int devices) {
  return publishing_config(port, devices, "mqtt-bench");
}

// A history with kRecordsPerDevice 91-byte records for each device.
void fill_history(const std::string& db) {
  auto store = smd::store::HistoryStore::open(db, smd::store::HistoryStore::Sync::normal);
  unsigned char record[91] = {};
  for (int n = 0; n < kRecordsPerDevice; ++n) {
    for (int id = 1; id <= kDevices; ++id) {
      record[0] = static_cast<unsigned char>(id);
      record[8] = static_cast<unsigned char>(n);
      record[9] = static_cast<unsigned char>(n >> 8);
      store->save(static_cast<std::uint32_t>(id), kQV520RecordType, "2026-12-18T09:30:01", record,
                  sizeof record);
    }
  }
}

// The payloads the outbox sends, as the bare loop's input.
std::vector<std::pair<std::string, std::string>> payloads(const std::string& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto outbox = smd::store::Outbox::open(db);
  for (std::uint32_t id = 1; id <= kDevices; ++id) {
    const std::string topic = smd::publish::mqtt_device_topic("smd", id, "record");
    for (const smd::store::OutboxRow& row : outbox->rows_after(id, 0, kRecordsPerDevice)) {
      out.emplace_back(topic, smd::publish::mqtt_record_payload(id, row.seq, row));
    }
  }
  return out;
}

// The reference: connect, publish every payload at QoS 1 keeping `window` in
// flight, until the last PUBACK.
double bare_loop_seconds(int port, const std::vector<std::pair<std::string, std::string>>& messages,
                         int window) {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int acknowledged = 0;
    bool connected = false;
  } state;
  mosquitto* m = mosquitto_new("bare-bench", true, &state);
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, std::max(1024, window));
  mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
    auto* s = static_cast<State*>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->connected = rc == 0;
    s->changed.notify_all();
  });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) {
    auto* s = static_cast<State*>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    --s->in_flight;
    ++s->acknowledged;
    s->changed.notify_all();
  });
  const auto started = Clock::now();
  mosquitto_connect_async(m, "127.0.0.1", port, 30);
  mosquitto_loop_start(m);
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.connected; });
  }
  for (const auto& [topic, payload] : messages) {
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.changed.wait(lock, [&] { return state.in_flight < window; });
      ++state.in_flight;
    }
    mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      1, false);
  }
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock,
                       [&] { return state.acknowledged == static_cast<int>(messages.size()); });
  }
  const double elapsed = seconds(Clock::now() - started);
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  return elapsed;
}

// The whole backlog through the publisher, from start to the last PUBACK.
double outbox_seconds(const smd::config::HostConfig& config, const std::string& db) {
  exec_sql(db, "DELETE FROM mqtt_progress");
  smd::publish::MqttPublisher publisher(config);
  const auto started = Clock::now();
  publisher.start(db);
  while (publisher.stats().records_acknowledged < static_cast<std::uint64_t>(kRecords)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double elapsed = seconds(Clock::now() - started);
  publisher.stop();
  return elapsed;
}

// The whole backlog drained by the bare loop keeping `bare_window` in flight
// and by the publisher, the two taking turns at going first; both reach the
// broker directly or, given an uplink delay, through a proxy holding every
// chunk back that long each way.
void drain_backlog(benchmark::State& state, std::optional<std::chrono::milliseconds> uplink_delay,
                   int bare_window) {
  mosquitto_lib_init();
  TempFolder folder("smd-mqtt-bench");
  const std::string db = folder.file("history.db");
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<TcpProxy> proxy;
  std::vector<std::pair<std::string, std::string>> messages;
  try {
    broker = std::make_unique<MosquittoBroker>(folder.file(""));
    broker->start();
    if (uplink_delay) proxy = std::make_unique<TcpProxy>(broker->port(), *uplink_delay);
    fill_history(db);
    smd::store::Outbox::open(db);  // creates mqtt_progress
    messages = payloads(db);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const int port = proxy ? proxy->port() : broker->port();
  const smd::config::HostConfig config = host_config(port, kDevices);
  std::vector<double> bare, outbox, ratios;
  bool bare_first = true;
  for (auto _ : state) {
    double b = 0, o = 0;
    if (bare_first) b = bare_loop_seconds(port, messages, bare_window);
    o = outbox_seconds(config, db);
    if (!bare_first) b = bare_loop_seconds(port, messages, bare_window);
    bare_first = !bare_first;
    bare.push_back(kRecords / b);
    outbox.push_back(kRecords / o);
    ratios.push_back(b / o);
  }
  state.counters["bare_records_per_s"] = median(bare);
  state.counters["outbox_records_per_s"] = median(outbox);
  state.counters["ratio"] = median(ratios);
}

// Straight to the broker on 127.0.0.1, the reference with the publisher's
// first window.
void BM_OutboxVsBareLibmosquitto(benchmark::State& state) {
  drain_backlog(state, std::nullopt, kWindow);
}
BENCHMARK(BM_OutboxVsBareLibmosquitto)->Iterations(10)->Unit(benchmark::kMillisecond);

// The same backlog drained over a slow uplink (250 ms each way). The
// reference keeps the whole backlog in flight at once; the publisher starts
// with its first window and grows it while the acknowledgements keep up.
void BM_SlowUplinkDrain(benchmark::State& state) {
  drain_backlog(state, kUplinkDelay, kWholeBacklog);
}
BENCHMARK(BM_SlowUplinkDrain)->Iterations(6)->Unit(benchmark::kMillisecond);

// The same backlog at a pace (publish.mqtt.maxRecordsPerSecond) well under
// what the broker takes here: the reference is the pace itself, so the
// ratio says how closely the publisher keeps to it (1 exactly would take
// the first burst and the last acknowledgement's round trip to be nothing).
constexpr std::uint32_t kPace = 5000;

void BM_PacedDrainVsPace(benchmark::State& state) {
  mosquitto_lib_init();
  TempFolder folder("smd-mqtt-bench-paced");
  const std::string db = folder.file("history.db");
  std::unique_ptr<MosquittoBroker> broker;
  try {
    broker = std::make_unique<MosquittoBroker>(folder.file(""));
    broker->start();
    fill_history(db);
    smd::store::Outbox::open(db);  // creates mqtt_progress
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  smd::config::HostConfig config = host_config(broker->port(), kDevices);
  config.mqtt->max_records_per_second = kPace;
  std::vector<double> rates, ratios;
  for (auto _ : state) {
    const double rate = kRecords / outbox_seconds(config, db);
    rates.push_back(rate);
    ratios.push_back(rate / kPace);
  }
  state.counters["paced_records_per_s"] = median(rates);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_PacedDrainVsPace)->Iterations(3)->Unit(benchmark::kMillisecond);

// Rounds over the pty simulator with every record saved to the history (by
// the history writer, off the bus thread), with and without the publisher
// sending each one as it is committed.
void BM_RoundTimeWithPublisher(benchmark::State& state) {
  mosquitto_lib_init();
  TempFolder folder("smd-mqtt-bench");
  const std::string db = folder.file("history.db");
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<bench::RuntimeBuses> buses;
  std::shared_ptr<smd::store::HistoryStore> history;
  std::shared_ptr<smd::store::HistoryWriter> writer;
  try {
    broker = std::make_unique<MosquittoBroker>(folder.file(""));
    broker->start();
    buses = std::make_unique<bench::RuntimeBuses>(1, 1);
    history = smd::store::HistoryStore::open(db);
    writer = std::make_shared<smd::store::HistoryWriter>(history);
    smd::store::Outbox::open(db);
    buses->attach(writer, nullptr);
    buses->poll(kRoundsPerPhase);  // warm-up
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const smd::config::HostConfig config = host_config(broker->port(), 1);
  std::vector<double> plain, published, ratios;
  std::uint64_t acknowledged = 0, failed = 0;
  bool plain_first = true;
  const auto plain_phase = [&] {
    buses->attach(writer, nullptr);
    const double round = seconds(buses->poll(kRoundsPerPhase)) / kRoundsPerPhase;
    failed += buses->failed_rounds();
    writer->flush(std::chrono::seconds(10));
    return round;
  };
  const auto published_phase = [&] {
    // Only this phase's records go out: the others count as sent.
    exec_sql(db,
             "INSERT OR REPLACE INTO mqtt_progress SELECT data_id, max(seq) FROM records"
             " WHERE seq IS NOT NULL GROUP BY data_id");
    auto publisher = std::make_shared<smd::publish::MqttPublisher>(config);
    publisher->start(db);
    while (!publisher->stats().connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    history->set_commit_listener([&](std::uint32_t id) { publisher->record_committed(id); });
    buses->attach(writer, publisher);
    const double round = seconds(buses->poll(kRoundsPerPhase)) / kRoundsPerPhase;
    failed += buses->failed_rounds();
    writer->flush(std::chrono::seconds(10));
    history->set_commit_listener(nullptr);
    buses->attach(writer, nullptr);
    publisher->stop();
    acknowledged += publisher->stats().records_acknowledged;
    return round;
  };
  for (auto _ : state) {
    double p = 0, q = 0;
    if (plain_first) p = plain_phase();
    q = published_phase();
    if (!plain_first) p = plain_phase();
    plain_first = !plain_first;
    plain.push_back(p);
    published.push_back(q);
    ratios.push_back(q / p);
  }
  state.counters["history_round_us"] = median(plain) * 1e6;
  state.counters["published_round_us"] = median(published) * 1e6;
  state.counters["ratio"] = median(ratios);
  state.counters["acknowledged_per_phase"] =
      static_cast<double>(acknowledged) / static_cast<double>(state.iterations());
  state.counters["failed_rounds"] = static_cast<double>(failed);
}
BENCHMARK(BM_RoundTimeWithPublisher)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
