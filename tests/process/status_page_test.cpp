// `smd-host run --metrics`: the status page and its JSON while a real run
// polls. /api/v1/status follows the record stream (values, state, cause),
// the recent values come back in order, and the page's answers carry the
// headers that keep a browser to this listener.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/qv520_simulator.h"
#include "sim/register_image.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/metrics_listener.h"

namespace {

using host_config::HostConfig;
using host_config::simulator;
using host_config::tcp;
using smd::sim::FaultPlan;
using smd::sim::QV520Simulator;
using smd::sim::RegisterImage;

const std::string kRegisters = SMD_SOURCE_DIR "/examples/qv520-registers.json";

std::optional<Json::Value> parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) return std::nullopt;
  return value;
}

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
};

std::optional<Answer> get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  const httplib::Result result = client.Get(path.c_str());
  if (!result) return std::nullopt;
  return Answer{result->status, result->body, result->headers};
}

const Json::Value* device(const Json::Value& status, int id) {
  for (const Json::Value& d : status["devices"]) {
    if (d["dataId"].asInt() == id) return &d;
  }
  return nullptr;
}

// A record line of `id` in the stream with the given time and values.
bool stream_has(const std::string& records, int id, const Json::Value& d) {
  std::istringstream lines(records);
  std::string line;
  while (std::getline(lines, line)) {
    const std::optional<Json::Value> r = parse(line);
    if (!r || (*r)["type"].asString() != "record" || (*r)["dataId"].asInt() != id) continue;
    if ((*r)["time"] != d["lastRecordTime"]) continue;
    bool same = true;
    for (const char* signal : {"val_0500", "val_0502", "val_0504"}) {
      same = same && (*r)[signal].asDouble() == d["values"][signal].asDouble();
    }
    if (same) return true;
  }
  return false;
}

// A device on the built-in simulator in its own mode (no setting).
Json::Value simulator_device(int id, int poll_ms) {
  Json::Value entry = host_config::device(id, simulator(kRegisters), poll_ms);
  entry.removeMember("setting");
  entry["transport"]["timeoutMs"] = 2000;
  return entry;
}

TEST(StatusPage, TheJsonFollowsTheRecordStreamAndThePageComesWithItsPolicy) {
  TempFolder folder("smd-status");
  auto busy = QV520Simulator::serve_tcp(RegisterImage::load(kRegisters), 1, "127.0.0.1", 0);
  FaultPlan always_busy;
  always_busy.exception = 1.0;
  always_busy.exception_code = 2;  // an exception that ends the round at once
  busy->set_faults(always_busy);
  HostConfig config;
  Json::Value& seven_entry = config.add(host_config::device(7, simulator(kRegisters), 50));
  seven_entry["transport"]["timeoutMs"] = 2000;
  seven_entry["setting"]["appSetting"]["b_mode"] = "3";
  seven_entry["signals"]["val_0500"]["high"] = 1000;
  // Config texts with markup and quotes: the JSON carries them as they are.
  seven_entry["name"] = "boiler \"north\" <b>";
  seven_entry["signals"]["val_0500"]["label"] = "flow <in>";
  seven_entry["signals"]["val_0500"]["unit"] = "m³/h";
  Json::Value& eight_entry =
      config.add(host_config::device(8, tcp("127.0.0.1", busy->tcp_port()), 50));
  eight_entry.removeMember("setting");  // the device's own mode
  eight_entry["transport"]["timeoutMs"] = 200;
  eight_entry["transport"]["retries"] = 0;
  eight_entry["offlineAfterFailures"] = 2;
  eight_entry["offlineRetryMs"] = 50;
  HostProcess host(folder,
                   {"run", "--config", config.write(folder), "--history", folder.file("history.db"),
                    "--records", folder.file("records.jsonl"), "--metrics", "127.0.0.1:0"});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(host.err())).has_value(); }))
      << host.err();

  Json::Value status;
  ASSERT_TRUE(eventually([&] {
    const std::optional<Answer> answer = get(*port, "/api/v1/status");
    if (!answer || answer->status != 200) return false;
    const std::optional<Json::Value> parsed = parse(answer->body);
    if (!parsed) return false;
    status = *parsed;
    const Json::Value* seven = device(status, 7);
    const Json::Value* eight = device(status, 8);
    return seven && eight && (*seven)["roundsCompleted"].asInt() >= 3 &&
           (*eight)["status"].asString() == "offline" &&
           status["history"]["recordsSaved"].asInt() >= 1;
  })) << status.toStyledString()
      << host.err();

  const Json::Value& seven = *device(status, 7);
  EXPECT_EQ(seven["status"].asString(), "online");
  EXPECT_TRUE(seven["cause"].isNull());
  EXPECT_GT(seven["sinceMs"].asInt64(), 0);
  EXPECT_GT(seven["roundTimeMs"]["p95"].asDouble(), 0);
  EXPECT_GE(seven["roundTimeMs"]["p95"].asDouble(), seven["roundTimeMs"]["p50"].asDouble());
  EXPECT_EQ(seven["thresholds"]["val_0500"]["state"].asString(), "high") << seven.toStyledString();
  EXPECT_EQ(seven["thresholds"]["val_0500"]["high"].asDouble(), 1000);
  EXPECT_FALSE(seven["thresholds"].isMember("val_0502"));
  EXPECT_EQ(seven["name"].asString(), "boiler \"north\" <b>");
  EXPECT_EQ(seven["signals"]["val_0500"]["label"].asString(), "flow <in>");
  EXPECT_EQ(seven["signals"]["val_0500"]["unit"].asString(), "m³/h");
  // Without a label a signal is shown by its name, without a unit by none.
  EXPECT_EQ(seven["signals"]["val_0502"]["label"].asString(), "val_0502");
  EXPECT_TRUE(seven["signals"]["val_0502"]["unit"].isNull());
  // The values shown are those of a record line in the stream (written a
  // little after the snapshot, by the record writer's thread).
  EXPECT_TRUE(eventually([&] {
    return stream_has(read_file(folder.file("records.jsonl")), 7, seven);
  })) << seven.toStyledString();

  const Json::Value& eight = *device(status, 8);
  EXPECT_NE(eight["cause"].asString(), "");
  EXPECT_GE(eight["failedRounds"].asInt(), 2);
  EXPECT_GE(eight["roundsFailed"]["exception"].asInt(), 2);
  EXPECT_EQ(eight["roundsCompleted"].asInt(), 0);
  EXPECT_EQ(eight["name"].asString(), "8");  // no name given: the data id
  EXPECT_TRUE(eight["roundTimeMs"].isNull());
  EXPECT_EQ(eight["bus"].asString(), "TCP 127.0.0.1:" + std::to_string(busy->tcp_port()));
  ASSERT_EQ(status["buses"].size(), 2u);
  EXPECT_TRUE(status["mqtt"].isNull());
  EXPECT_EQ(status["history"]["path"].asString(), folder.file("history.db"));
  EXPECT_GT(status["history"]["fileBytes"].asInt64(), 0);

  // The recent values: oldest first, one array per signal.
  const std::optional<Answer> samples = get(*port, "/api/v1/samples?ids=7,8,99&since=0");
  ASSERT_TRUE(samples.has_value());
  const std::optional<Json::Value> windows = parse(samples->body);
  ASSERT_TRUE(windows.has_value()) << samples->body;
  // 8 has had no record, 99 is no device here.
  ASSERT_EQ((*windows)["devices"].size(), 2u) << samples->body;
  EXPECT_EQ((*windows)["devices"][1]["dataId"].asInt(), 8);
  EXPECT_EQ((*windows)["devices"][1]["times"].size(), 0u);
  const Json::Value& window = (*windows)["devices"][0];
  ASSERT_GE(window["times"].size(), 1u);
  EXPECT_EQ(window["values"]["val_0500"].size(), window["times"].size());
  EXPECT_EQ(window["values"]["val_0500"][0].asDouble(), seven["values"]["val_0500"].asDouble());
  // Only samples newer than `since` come back: device 7 is still polled
  // every 50 ms, so samples after `newest` may have come meanwhile, but
  // never `newest` itself or one before it.
  const std::int64_t newest = window["times"][window["times"].size() - 1].asInt64();
  const std::optional<Answer> later =
      get(*port, "/api/v1/samples?ids=7&since=" + std::to_string(newest));
  ASSERT_TRUE(later.has_value());
  const std::optional<Json::Value> later_window = parse(later->body);
  ASSERT_TRUE(later_window.has_value()) << later->body;
  for (const Json::Value& time : (*later_window)["devices"][0]["times"]) {
    EXPECT_GT(time.asInt64(), newest) << later->body;
  }
  // Ids are a set: listed to the request line's bound, a device comes once.
  std::string repeated = "/api/v1/samples?ids=7";
  while (repeated.size() < 1000) repeated += ",8,7";
  const std::optional<Answer> once = get(*port, repeated);
  ASSERT_TRUE(once.has_value());
  const std::optional<Json::Value> set = parse(once->body);
  ASSERT_TRUE(set.has_value()) << once->body.substr(0, 200);
  ASSERT_EQ((*set)["devices"].size(), 2u) << once->body.substr(0, 200);
  EXPECT_EQ((*set)["devices"][0]["dataId"].asInt(), 7);
  EXPECT_EQ((*set)["devices"][1]["dataId"].asInt(), 8);
  for (const char* bad : {"/api/v1/samples", "/api/v1/samples?ids=x", "/api/v1/samples?ids=7&x=1",
                          "/api/v1/samples?ids=99999999999"}) {
    const std::optional<Answer> refused = get(*port, bad);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400) << bad;
  }

  // The page, its script and style: from here only, nothing inline.
  for (const char* path : {"/", "/app.js", "/style.css", "/favicon.svg", "/api/v1/status"}) {
    const std::optional<Answer> answer = get(*port, path);
    ASSERT_TRUE(answer.has_value()) << path;
    EXPECT_EQ(answer->status, 200) << path;
    const auto policy = answer->headers.find("Content-Security-Policy");
    ASSERT_NE(policy, answer->headers.end()) << path;
    EXPECT_NE(policy->second.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy->second.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(answer->headers.find("X-Content-Type-Options")->second, "nosniff");
  }
  const std::optional<Answer> page = get(*port, "/");
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(page->body.find("style="), std::string::npos);
  EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page links nothing outside";

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

// A restart with the same history shows the recent values saved before it.
TEST(StatusPage, RecentValuesAreFedFromTheHistoryAtStart) {
  TempFolder folder("smd-status-history");
  HostConfig polled({simulator_device(7, 20)});
  const std::string config = polled.write(folder);
  {
    HostProcess first(folder, {"run", "--config", config, "--rounds", "3", "--history",
                               folder.file("history.db"), "--records", folder.file("first.jsonl")});
    ASSERT_EQ(first.wait(), 0) << first.err();
  }
  // The second run's device never answers: whatever the window holds came from the history.
  HostConfig silent_config;
  Json::Value& silent_device = silent_config.add(host_config::device(7, tcp("127.0.0.1", 1)));
  silent_device.removeMember("setting");
  silent_device.removeMember("pollIntervalMs");
  silent_device["transport"]["timeoutMs"] = 100;
  const std::string silent = silent_config.write(folder, "silent.json");
  HostProcess second(
      folder, {"run", "--config", silent, "--history", folder.file("history.db"), "--records",
               folder.file("second.jsonl"), "--metrics", "127.0.0.1:0"});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(second.err())).has_value(); }))
      << second.err();
  // The listener answers from the start; the devices join it once the
  // outputs are open, before the first round.
  std::optional<Answer> samples;
  std::optional<Json::Value> windows;
  ASSERT_TRUE(eventually([&] {
    samples = get(*port, "/api/v1/samples?ids=7");
    windows = samples ? parse(samples->body) : std::nullopt;
    return windows && (*windows)["devices"].size() == 1;
  })) << (samples ? samples->body : "no answer");
  EXPECT_GE((*windows)["devices"][0]["times"].size(), 1u) << samples->body;
  EXPECT_EQ((*windows)["devices"][0]["values"]["val_0500"][0].asDouble(), 1500) << samples->body;
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0) << second.err();
}

std::string devices_config(const std::vector<int>& ids) {
  HostConfig config;
  for (int id : ids) config.add(simulator_device(id, 50));
  return config.text();
}

// The data ids of /api/v1/status once each has completed a round.
std::vector<int> shown_devices(int port) {
  const std::optional<Answer> answer = get(port, "/api/v1/status");
  const std::optional<Json::Value> status = answer ? parse(answer->body) : std::nullopt;
  std::vector<int> ids;
  if (!status) return ids;
  for (const Json::Value& d : (*status)["devices"]) {
    if (d["roundsCompleted"].asInt() > 0 && d["values"].isMember("val_0500")) {
      ids.push_back(d["dataId"].asInt());
    }
  }
  return ids;
}

// A reload that adds and removes devices is followed by the page: the new
// ones are shown with their values, the removed ones are gone.
TEST(StatusPage, FollowsTheDevicesAReloadAddsAndRemoves) {
  TempFolder folder("smd-status-reload");
  const std::string config = folder.write("host.json", devices_config({7, 8}));
  HostProcess host(folder, {"run", "--config", config, "--records", folder.file("records.jsonl"),
                            "--metrics", "127.0.0.1:0"});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = served_port(host.err())).has_value(); }))
      << host.err();
  ASSERT_TRUE(eventually([&] {
    return shown_devices(*port) == std::vector<int>{7, 8};
  })) << host.err();
  folder.write("host.json", devices_config({8, 9}));
  host.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] {
    return shown_devices(*port) == std::vector<int>{8, 9};
  })) << host.err();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

}  // namespace
