#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "config/config_namespace.h"
#include "config/device_setting.h"

// The run configuration of smd-host: which plug-in to load and which devices
// to poll over which transport. Checked once, at start-up, so the poll loop
// never meets a setting it cannot use.
namespace smd::config {

enum class TransportKind { rtu, tcp, rtu_over_tcp, simulator };
enum class RtsMode { none, up, down };

// Everything a serial line is opened with. Devices that share a port share
// all of it.
struct SerialLine {
  std::string port;
  int baud = 0;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  bool rs485 = false;
  RtsMode rts = RtsMode::none;

  bool operator==(const SerialLine& other) const {
    return port == other.port && baud == other.baud && parity == other.parity &&
           data_bits == other.data_bits && stop_bits == other.stop_bits && rs485 == other.rs485 &&
           rts == other.rts;
  }
  bool operator!=(const SerialLine& other) const { return !(*this == other); }
};

struct TransportConfig {
  TransportKind kind = TransportKind::rtu;
  // Serial line (rtu; simulator lines use the same framing). Its baud stays
  // 0 until the device exists when `baud` is unset: the device's own speed.
  SerialLine serial;
  std::optional<int> baud;
  // tcp and rtu_over_tcp (RTU frames over a TCP connection)
  std::string host;
  int tcp_port = 502;
  // simulator: the register file, resolved against the config's folder, and
  // the name of the simulated line it shares with the other simulator
  // devices of that name ("": a line of its own)
  std::string registers;
  std::string line;

  int slave = 1;
  int timeout_ms = 500;
  int retries = 1;
  int pause_between_requests_ms = 0;
  int pause_after_connect_ms = 0;
};

// Per-signal report and alarm limits, and how the signal is shown upward and
// on the status page; an unset deadband reports every change.
struct SignalConfig {
  std::optional<float> deadband;
  std::optional<float> high;
  std::optional<float> low;
  std::string label;  // "label", empty: shown by its signal name
  std::string unit;   // "unit", empty: none shown
};

struct DeviceConfig {
  std::string where;  // "devices[2]", for messages
  std::uint32_t data_id = 0;
  // "name": how the device is known upward (its Sparkplug device id) and on
  // the status page; empty when not given, see device_name().
  std::string name;
  TransportConfig transport;
  int poll_interval_ms = 1000;
  Json::Value setting{Json::objectValue};
  DeviceMode mode;  // read from `setting`
  int offline_after_failures = 3;
  int offline_retry_ms = 10000;
  std::map<std::string, SignalConfig> signals;
};

// publish.mqtt: where records, status and alarms go upward. File names are
// resolved against the config's folder; the password is read from its file
// at start-up by the publisher, never kept in the config.
struct MqttTlsConfig {
  std::string ca_file;  // empty: the system's certificate authorities
  std::string cert_file;
  std::string key_file;
};

struct MqttConfig {
  // Where these settings are in the config, for messages: "publish.mqtt",
  // or "publish.sparkplug" for the edge node's connection.
  std::string section = "publish.mqtt";
  std::string host;
  int port = 1883;
  std::string client_id;  // "smd-host-<hostname>" unless set
  std::string topic_prefix = "smd";
  int qos = 1;
  int keep_alive_s = 30;
  std::string username;
  std::string password_file;
  std::optional<MqttTlsConfig> tls;
  // Bounds on what waits unsent, per device: beyond either, the oldest
  // unsent records are skipped (they stay in the history) and counted.
  std::int64_t outbox_max_records = 1000000;
  int outbox_max_age_hours = 168;
  // Records sent per second at most, live and backlog alike ("maxRecordsPerSecond");
  // 0, the default, sends as fast as the broker acknowledges.
  std::uint32_t max_records_per_second = 0;
};

// publish.sparkplug: a Sparkplug B edge node on a broker of its own (or the
// same one). `broker` holds only the connection keys, read and checked as
// under publish.mqtt (host, port, clientId, username, passwordFile, tls,
// keepAliveS) and the pace and outbox bounds (maxRecordsPerSecond, outbox),
// read and checked as under publish.mqtt; its topic and QoS are not used.
struct SparkplugConfig {
  MqttConfig broker;
  std::string group_id;                        // "groupId"
  std::string edge_node_id;                    // "edgeNodeId"
  std::optional<std::string> primary_host_id;  // "primaryHostId": births wait for it
};

// history: retention bounds of the --history database; none given keeps
// every row.
struct HistoryConfig {
  std::optional<std::int64_t> max_age_s;       // "maxAge": "30d" (s, m, h, d)
  std::optional<std::int64_t> max_size_bytes;  // "maxSize": "2GB" (MB, GB)
  // "commitIntervalMs": how long saved records gather before one commit
  // (the writer's default when absent); at most kLongestCommitIntervalMs,
  // since it is what a power cut can lose.
  std::optional<int> commit_interval_ms;
};
inline constexpr int kLongestCommitIntervalMs = 10000;

// The device's name, or its data id in decimal when it has none.
std::string device_name(const DeviceConfig& device);

struct HostConfig {
  std::string path;    // the config file
  std::string plugin;  // resolved against the config's folder
  std::vector<DeviceConfig> devices;
  std::optional<MqttConfig> mqtt;
  std::optional<SparkplugConfig> sparkplug;
  HistoryConfig history;
};

// Most devices one host polls: twice the largest site measured (5,000
// devices, 150 MiB resident, docs/performance.md), and the bus limit (one
// thread per bus); the status page, the metrics and a reload each walk
// every device.
constexpr std::size_t kMaxDevices = 10000;
// The config file's bounds follow from it: kMaxDevices devices with a
// threshold table and signal limits for every signal take about 3 KB and
// 200 JSON values each, and 2,000,000 values parse into about 200 MiB at
// worst, once, at start-up and at each reload.
constexpr std::size_t kMaxConfigBytes = 32 << 20;
constexpr unsigned kMaxConfigDepth = 64;
constexpr std::size_t kMaxConfigValues = 2000000;
constexpr JsonLimits kConfigLimits{kMaxConfigBytes, kMaxConfigDepth, kMaxConfigValues};

// Reads, parses and checks a config file. ConfigError naming the file and
// the line and column, or the key path ("devices[0].transport.baud: ...").
HostConfig load_config(const std::string& path);

}  // namespace smd::config
