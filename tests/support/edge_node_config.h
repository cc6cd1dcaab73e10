#pragma once

#include <chrono>
#include <string>

#include "config/config.h"
#include "sparkplug/edge_node_options.h"
#include "support/quick_publisher_timing.h"

// The config of an edge node test: devices 7 ("press-7", with a label and
// unit for val_0500) and 8 (no name: known by its data id), node "gw1" of
// group "plant" on 127.0.0.1:`port`.
inline smd::config::HostConfig edge_node_config(int port) {
  smd::config::HostConfig config;
  config.path = "edge_node_test";
  smd::config::DeviceConfig press;
  press.data_id = 7;
  press.name = "press-7";
  press.signals["val_0500"].label = "Voltage L1";
  press.signals["val_0500"].unit = "V";
  config.devices.push_back(press);
  smd::config::DeviceConfig plain;
  plain.data_id = 8;
  config.devices.push_back(plain);
  smd::config::SparkplugConfig sparkplug;
  sparkplug.broker.host = "127.0.0.1";
  sparkplug.broker.port = port;
  sparkplug.broker.client_id = "edge-gw1";
  sparkplug.broker.keep_alive_s = 5;
  sparkplug.group_id = "plant";
  sparkplug.edge_node_id = "gw1";
  config.sparkplug = sparkplug;
  return config;
}

// Waits in milliseconds, so a reconnection or a stop shows at once.
inline smd::sparkplug::EdgeNodeOptions quick_edge_node_options() {
  using namespace std::chrono_literals;
  smd::sparkplug::EdgeNodeOptions options;
  options.timing = quick_publisher_timing();
  options.barrier_deadline = 2000ms;
  options.save_every = 20ms;
  options.rewind_window = 300ms;
  options.death_bound = 1000ms;
  return options;
}
