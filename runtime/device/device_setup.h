#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "device/device_namespace.h"

class SMDSPDevice;
class SMDSPDeviceProvider;
class SPModbus;

// The one way a configured device comes to life in this host: created by
// the plug-in's provider, given its controller (Init), its setting
// (InitSetting) and the host's analog signal names, its line speed settled.
// `run`, `check`, the benchmarks and the tests all go through here.
namespace smd::device {

class DeviceController;
class PluginLibrary;

struct HostedDevice {
  std::shared_ptr<SMDSPDevice> device;  // keeps the plug-in loaded
  SPModbus* modbus = nullptr;           // the same device, as a Modbus master
  std::shared_ptr<DeviceController> controller;
  // The device's serial line with its speed settled: the configured baud,
  // else the device's own. Unused for TCP.
  SerialLine line;
};

// PluginLoadError when the plug-in's device is no Modbus device; ConfigError
// naming `config_path` and the device when it refuses its setting or has no
// line speed. `config` must outlive the device's controller.
HostedDevice set_up_device(PluginLibrary& library,
                           const std::shared_ptr<SMDSPDeviceProvider>& provider,
                           const DeviceConfig& config, const std::string& config_path);

}  // namespace smd::device
