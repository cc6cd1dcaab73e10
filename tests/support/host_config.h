#pragma once

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_paths.h"

// A host config built as JSON, so every path and text in it is escaped as the
// host will read it. The parts are plain Json::Value: a test sets any key
// the helpers below do not name, on the device or on the root.
//
//   HostConfig config;
//   config.add(device(7, rtu_line(folder.file("line"))))["pollIntervalMs"] = 0;
//   config.root()["history"]["maxAge"] = "1d";
//   const std::string path = config.write(folder);
namespace host_config {

// {"kind": "simulator", "registers": ...}; on a shared `line` with `slave`.
inline Json::Value simulator(const std::string& registers, const std::string& line = "",
                             int slave = 0) {
  Json::Value transport;
  transport["kind"] = "simulator";
  transport["registers"] = registers;
  if (!line.empty()) transport["line"] = line;
  if (slave > 0) transport["slave"] = slave;
  return transport;
}

// An RTU line at 115200 baud with a 100 ms timeout: short enough for tests.
inline Json::Value rtu_line(const std::string& port, int slave = 1) {
  Json::Value transport;
  transport["kind"] = "rtu";
  transport["port"] = port;
  transport["baud"] = 115200;
  transport["timeoutMs"] = 100;
  transport["slave"] = slave;
  return transport;
}

inline Json::Value tcp(const std::string& host, int port, int slave = 1) {
  Json::Value transport;
  transport["kind"] = "tcp";
  transport["host"] = host;
  transport["port"] = port;
  transport["slave"] = slave;
  return transport;
}

inline Json::Value rtu_over_tcp(const std::string& host, int port, int slave = 1) {
  Json::Value transport = tcp(host, port, slave);
  transport["kind"] = "rtu-over-tcp";
  return transport;
}

// A device polled every `poll_ms` in the plug-in's mode b ("b_mode": "1").
inline Json::Value device(int data_id, Json::Value transport, int poll_ms = 10) {
  Json::Value entry;
  entry["dataId"] = data_id;
  entry["transport"] = std::move(transport);
  entry["pollIntervalMs"] = poll_ms;
  entry["setting"]["appSetting"]["b_mode"] = "1";
  return entry;
}

// The whole config: the plug-in and a list of devices.
class HostConfig {
 public:
  // Loading the plug-in this build made.
  HostConfig() : HostConfig(test_paths::plugin_path()) {}
  explicit HostConfig(const std::string& plugin) {
    root_["plugin"] = plugin;
    root_["devices"] = Json::Value(Json::arrayValue);
  }
  HostConfig(const std::string& plugin, const std::vector<Json::Value>& devices)
      : HostConfig(plugin) {
    for (const Json::Value& entry : devices) add(entry);
  }
  explicit HostConfig(const std::vector<Json::Value>& devices)
      : HostConfig(test_paths::plugin_path(), devices) {}

  // Appends a device; the reference is to the stored entry, for more keys.
  Json::Value& add(const Json::Value& entry) { return root_["devices"].append(entry); }
  Json::Value& device_at(Json::ArrayIndex index) { return root_["devices"][index]; }
  Json::Value& root() { return root_; }
  const Json::Value& root() const { return root_; }

  std::string text() const {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    return Json::writeString(writer, root_);
  }
  // Writes the config as `name` in `folder` and returns its path.
  std::string write(const TempFolder& folder, const std::string& name = "host.json") const {
    return folder.write(name, text());
  }

 private:
  Json::Value root_;
};

}  // namespace host_config
