#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "config/config.h"
#include "publish/publish_options.h"
#include "support/quick_publisher_timing.h"
#include "support/temp_folder.h"

// What a test of the MQTT publisher in this process needs around it: its
// diagnostics caught as a run would print them, a config of two devices
// and one broker, and waits short enough that a reconnection, a stall or a
// report shows within milliseconds.

// Standard error of this process into a file while it lives: the
// publisher's diagnostics, as a run would print them.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// Devices 7 and 8 publishing to 127.0.0.1:`port` as client "gateway-1".
inline smd::config::HostConfig publisher_config(int port, int qos = 1) {
  smd::config::HostConfig config;
  config.path = "in_process_publisher";
  for (std::uint32_t id : {7u, 8u}) {
    smd::config::DeviceConfig device;
    device.data_id = id;
    config.devices.push_back(device);
  }
  smd::config::MqttConfig mqtt;
  mqtt.host = "127.0.0.1";
  mqtt.port = port;
  mqtt.client_id = "gateway-1";
  mqtt.keep_alive_s = 5;
  mqtt.qos = qos;
  config.mqtt = mqtt;
  return config;
}

// Waits measured in milliseconds, so a stall, a reconnection or a report
// shows at once.
inline smd::publish::MqttPublisherOptions quick_publisher_options() {
  using namespace std::chrono_literals;
  smd::publish::MqttPublisherOptions options;
  options.timing = quick_publisher_timing();
  options.timing.bounds_every = 200ms;
  options.ack_deadline = 300ms;
  options.timing.backlog_report_every = 100ms;
  options.offline_bound = 200ms;
  return options;
}
