#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

// A host config of `devices` devices (data ids 1..N) publishing to a broker
// on 127.0.0.1:`port` under `client_id`, built in code for the benchmarks
// that drive the publisher in process.
inline smd::config::HostConfig publishing_config(int port, int devices,
                                                 const std::string& client_id) {
  smd::config::HostConfig config;
  config.path = client_id;
  for (int i = 1; i <= devices; ++i) {
    smd::config::DeviceConfig device;
    device.data_id = static_cast<std::uint32_t>(i);
    config.devices.push_back(device);
  }
  smd::config::MqttConfig mqtt;
  mqtt.host = "127.0.0.1";
  mqtt.port = port;
  mqtt.client_id = client_id;
  config.mqtt = mqtt;
  return config;
}
