// `smd-host run --metrics`: scraped over HTTP while a real run polls, the
// text passes promtool and its counts follow what the buses do, failures
// by cause included; the endpoint listens on the address given and no other.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/history_rows.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/metrics_listener.h"
#include "support/mqtt_broker.h"

namespace {

using host_config::device;
using host_config::HostConfig;
using host_config::simulator;
using host_config::tcp;
using smd::sim::FaultPlan;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;

const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

// Device 7 on the built-in simulator, device 8 over TCP on `exception_port`.
std::string config_json(int exception_port) {
  HostConfig config;
  // A healthy simulator answers within a millisecond; the generous timeout
  // only keeps a loaded machine from failing a round.
  config.add(device(7, simulator(kRegisters), 20))["transport"]["timeoutMs"] = 2000;
  Json::Value& tcp_device = config.add(device(8, tcp("127.0.0.1", exception_port), 20));
  tcp_device["transport"]["timeoutMs"] = 200;
  tcp_device["transport"]["retries"] = 0;
  tcp_device["offlineAfterFailures"] = 2;
  tcp_device["offlineRetryMs"] = 20;
  return config.text();
}

// `run` with `config`, history and records in `folder`, and metrics on a
// port of the host's choosing (see served_port).
std::vector<std::string> metrics_run_args(const TempFolder& folder, const std::string& config) {
  return {"run",
          "--config",
          folder.write("host.json", config),
          "--history",
          folder.file("history.db"),
          "--records",
          folder.file("records.jsonl"),
          "--metrics",
          "127.0.0.1:0"};
}

// "name{labels}" -> value, for the samples of one scrape.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    values[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return values;
}

std::optional<std::string> scrape(const std::string& host, int port,
                                  const std::string& path = "/metrics", int* status = nullptr) {
  httplib::Client client(host, port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  const httplib::Result result = client.Get(path.c_str());
  if (!result) return std::nullopt;
  if (status != nullptr) *status = result->status;
  return result->body;
}

// The last scrape: its text for promtool and its samples for the checks.
struct Scrape {
  std::string text;
  std::map<std::string, double> values;
};

// Scrapes 127.0.0.1:port until `ready` holds of the samples; false if it
// never did within eventually()'s bound.
bool scrape_until(int port, const std::function<bool(std::map<std::string, double>&)>& ready,
                  Scrape& last) {
  return eventually([&] {
    const std::optional<std::string> body = scrape("127.0.0.1", port);
    if (!body) return false;
    last.text = *body;
    last.values = samples(last.text);
    return ready(last.values);
  });
}

int promtool_check(const TempFolder& folder, const std::string& text, std::string& findings) {
  const std::string input = folder.write("scrape.txt", text);
  const std::string report = folder.file("promtool.txt");
  const int raw =
      std::system(("promtool check metrics < '" + input + "' > '" + report + "' 2>&1").c_str());
  findings = read_file(report);
  return WEXITSTATUS(raw);
}

}  // namespace

TEST(MetricsScrape, ARunningHostServesValidMetricsThatFollowItsBuses) {
  TempFolder folder("smd-metrics");
  auto busy = QV520Simulator::serve_tcp(RegisterImage::load(kRegisters), 1, "127.0.0.1", 0);
  FaultPlan always_busy;
  always_busy.exception = 1.0;
  // "Slave device busy" every time: asked again within each request's
  // bound, then the round fails as an exception.
  busy->set_faults(always_busy);
  HostProcess host(folder, metrics_run_args(folder, config_json(busy->tcp_port())));
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(host.err())).has_value(); }))
      << host.err();

  Scrape last;
  const std::string& text = last.text;
  std::map<std::string, double>& values = last.values;
  const std::string completed = "smd_device_rounds_completed_total{data_id=\"7\"}";
  const std::string refused = "smd_device_rounds_failed_total{data_id=\"8\",cause=\"exception\"}";
  ASSERT_TRUE(scrape_until(
      *port,
      [&](std::map<std::string, double>& v) {
        // The history writer saves off the bus thread, a little behind the rounds.
        return v[completed] >= 3 && v[refused] >= 3 && v["smd_history_records_saved_total"] >= 3;
      },
      last))
      << text << host.err();

  std::string findings;
  EXPECT_EQ(promtool_check(folder, text, findings), 0) << findings << "\n" << text;

  EXPECT_EQ(values["smd_device_online{data_id=\"7\"}"], 1) << text;
  EXPECT_EQ(values["smd_device_online{data_id=\"8\"}"], 0) << text;
  for (const char* cause : {"timeout", "crc", "short", "refused", "line"}) {
    const std::string name =
        "smd_device_rounds_failed_total{data_id=\"7\",cause=\"" + std::string(cause) + "\"}";
    EXPECT_EQ(values.count(name), 1u) << name << "\n" << text;
    EXPECT_EQ(values[name], 0) << name;
  }
  EXPECT_EQ(values["smd_device_rounds_completed_total{data_id=\"8\"}"], 0) << text;
  // Each failed round asked the busy slave more than once; none of that is a retry.
  EXPECT_GT(values["smd_device_busy_answers_total{data_id=\"8\"}"], values[refused]) << text;
  EXPECT_EQ(values["smd_device_retries_total{data_id=\"8\"}"], 0) << text;
  EXPECT_EQ(values["smd_device_busy_answers_total{data_id=\"7\"}"], 0) << text;
  // Every completed round is in the histogram, under some bound or over all.
  const double count = values["smd_device_round_duration_seconds_count{data_id=\"7\"}"];
  EXPECT_GE(count, values[completed] - 1) << text;
  EXPECT_EQ(values["smd_device_round_duration_seconds_bucket{data_id=\"7\",le=\"+Inf\"}"], count);
  EXPECT_GT(values["smd_device_round_duration_seconds_sum{data_id=\"7\"}"], 0);
  EXPECT_EQ(values["smd_bus_link_up{bus=\"127.0.0.1:" + std::to_string(busy->tcp_port()) + "\"}"],
            1)
      << text;
  EXPECT_EQ(values["smd_history_write_failures_total"], 0) << text;
  EXPECT_EQ(values.count("smd_history_write_failures_total"), 1u) << text;
  EXPECT_GE(values["smd_history_records_saved_total"], 3) << text;
  EXPECT_EQ(values["smd_host_info{version=\"" SMD_VERSION "\"}"], 1) << text;

  // The process's own metrics, as client libraries export them, and when
  // each device's latest record arrived.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(values["process_start_time_seconds"], now + 1) << text;
  EXPECT_GT(values["process_start_time_seconds"], now - 600) << text;
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20) << text;
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GT(values["process_open_fds"], 3) << text;
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]) << text;
  EXPECT_GE(values["process_threads"], 3) << text;
  EXPECT_EQ(values.count("process_cpu_seconds_total"), 1u) << text;
  EXPECT_GT(values["smd_device_last_record_timestamp_seconds{data_id=\"7\"}"], now - 60) << text;
  EXPECT_EQ(values["smd_device_last_record_timestamp_seconds{data_id=\"8\"}"], 0) << text;

  // Dropping the TCP connection is seen as a reopening once it is back.
  busy->reopen_link();
  const std::string reopenings =
      "smd_bus_reopenings_total{bus=\"127.0.0.1:" + std::to_string(busy->tcp_port()) + "\"}";
  EXPECT_TRUE(scrape_until(
      *port, [&](std::map<std::string, double>& v) { return v[reopenings] >= 1; }, last))
      << reopenings;

  int status = 0;
  EXPECT_TRUE(scrape("127.0.0.1", *port, "/nothing-here", &status).has_value());
  EXPECT_EQ(status, 404);
  // The status page shares the listener.
  EXPECT_TRUE(scrape("127.0.0.1", *port, "/", &status).has_value());
  EXPECT_EQ(status, 200);
  // Bound to 127.0.0.1 only: another address of this machine is not served.
  EXPECT_FALSE(scrape("127.0.0.2", *port).has_value());

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

// One simulator device polled every 20 ms, publishing to a port where no
// broker listens: every saved record waits in the outbox.
std::string unreachable_broker_config() {
  HostConfig config({device(7, simulator(kRegisters), 20)});
  config.root()["publish"]["mqtt"]["host"] = "127.0.0.1";
  config.root()["publish"]["mqtt"]["port"] = free_local_port();
  return config.text();
}

// With a broker that cannot be reached, the outbox fills and says so: the
// records wait, counted, with their age, and the broker is shown down.
TEST(MetricsScrape, OutboxDepthAndBrokerStateFollowAnUnreachableBroker) {
  TempFolder folder("smd-metrics-outbox");
  HostProcess host(folder, metrics_run_args(folder, unreachable_broker_config()));
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(host.err())).has_value(); }))
      << host.err();
  Scrape last;
  const std::string& text = last.text;
  std::map<std::string, double>& values = last.values;
  ASSERT_TRUE(scrape_until(
      *port,
      [](std::map<std::string, double>& v) {
        return v["smd_outbox_depth_records"] >= 3 && v["smd_outbox_oldest_unsent_age_seconds"] >= 1;
      },
      last))
      << text << host.err();
  std::string findings;
  EXPECT_EQ(promtool_check(folder, text, findings), 0) << findings << "\n" << text;
  EXPECT_EQ(values["smd_broker_connected"], 0) << text;
  EXPECT_EQ(values["smd_outbox_acknowledged_records_total"], 0) << text;
  EXPECT_EQ(values.count("smd_outbox_dropped_records_total"), 1u) << text;
  EXPECT_EQ(values["smd_outbox_dropped_records_total"], 0) << text;
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

// The depth is that of the scrape, not of the publisher's last look at the
// history (every 2 s): with nothing acknowledged, every row saved by then
// waits, and a second scrape right after more saves counts them too.
TEST(MetricsScrape, OutboxDepthCountsTheRowsSavedByTheScrape) {
  TempFolder folder("smd-metrics-depth");
  HostProcess host(folder, metrics_run_args(folder, unreachable_broker_config()));
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(host.err())).has_value(); }))
      << host.err();
  const std::string db = folder.file("history.db");
  const auto rows_saved = [&] {
    const auto rows = smd_test::select_text(db, "SELECT count(*) FROM records");
    return rows.empty() ? 0.0 : std::stod(rows[0][0]);
  };
  Scrape last;
  ASSERT_TRUE(scrape_until(
      *port,
      [](std::map<std::string, double>& v) { return v["smd_history_records_saved_total"] >= 3; },
      last))
      << last.text << host.err();
  double before = -1;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("scrape " + std::to_string(round + 1));
    // More rows than the previous scrape counted, so a depth as of an
    // earlier look at the history falls short of them.
    ASSERT_TRUE(eventually([&] { return rows_saved() > before; })) << host.err();
    const std::optional<std::string> body = scrape("127.0.0.1", *port);
    ASSERT_TRUE(body.has_value());
    const double rows_after = rows_saved();
    std::map<std::string, double> values = samples(*body);
    const double saved = values["smd_history_records_saved_total"];
    const double depth = values["smd_outbox_depth_records"];
    // The collector reads the saved count before the depth, and the file
    // after the scrape, so rows saved meanwhile may separate the three.
    EXPECT_GE(depth, saved) << *body;
    EXPECT_LE(depth, rows_after) << *body;
    EXPECT_EQ(values["smd_outbox_acknowledged_records_total"], 0) << *body;
    // The status page counts them the same way.
    const std::optional<std::string> page = scrape("127.0.0.1", *port, "/api/v1/status");
    ASSERT_TRUE(page.has_value());
    const double rows_after_page = rows_saved();
    const auto at = page->find("\"outboxDepth\":");
    ASSERT_NE(at, std::string::npos) << *page;
    const double page_depth = std::strtod(page->c_str() + at + 14, nullptr);
    EXPECT_GE(page_depth, depth) << *page;
    EXPECT_LE(page_depth, rows_after_page) << *page;
    std::string findings;
    EXPECT_EQ(promtool_check(folder, *body, findings), 0) << findings << "\n" << *body;
    before = depth;
  }
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

TEST(MetricsScrape, AnAddressThatCannotBeServedIsRefusedBeforeAnyOutput) {
  TempFolder folder("smd-metrics-refused");
  // A port taken by another listener.
  httplib::Server taken;
  const int port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string config = folder.write("host.json", config_json(1));
  for (const std::string& address : {"127.0.0.1:" + std::to_string(port), std::string("9520"),
                                     std::string(":9520"), std::string("127.0.0.1:70000")}) {
    TempFolder run("smd-metrics-run");
    HostProcess host(run, {"run", "--config", config, "--records", run.file("records.jsonl"),
                           "--metrics", address});
    EXPECT_EQ(host.wait(), 2) << address << "\n" << host.err();
    EXPECT_NE(host.err().find("--metrics " + address), std::string::npos) << host.err();
    EXPECT_FALSE(std::filesystem::exists(run.file("records.jsonl"))) << address;
  }
}
