/*
 * Builds a ready HostedDevice from a plug-in's provider and one device's config. set_up_device
 * creates the device, checks that it is a Modbus device, gives it a controller and its setting,
 * and then settles the line speed. Any step that fails throws, so a caller gets a complete device
 * or none.
 */
#include "device/device_setup.h"

#include "base/console_origin.h"
#include "base/errors.h"
#include "config/serial_speed.h"
#include "device/device_controller.h"
#include "device/plugin_library.h"
#include "host/SMDSPDevice.h"
#include "host/SPModbus.h"
#include "records/record_format.h"

namespace smd::device {

namespace {

std::string described(const DeviceConfig& config) {
  return config.where + " (dataId " + std::to_string(config.data_id) + ")";
}

}  // namespace

HostedDevice set_up_device(PluginLibrary& library,
                           const std::shared_ptr<SMDSPDeviceProvider>& provider,
                           const DeviceConfig& config, const std::string& config_path) {
  HostedDevice hosted;
  hosted.device = library.create_device(provider);
  // A second view of the object that hosted.device owns; it must not be deleted or used after that
  // pointer is gone.
  hosted.modbus = dynamic_cast<SPModbus*>(hosted.device.get());
  if (hosted.modbus == nullptr) {
    throw PluginLoadError("plug-in " + library.path() + ": the device for " + described(config) +
                          " is not a Modbus device");
  }
  hosted.controller = std::make_shared<DeviceController>(config);
  try {
    const ConsoleOrigin origin(config.data_id);
    hosted.device->Init(hosted.controller, config.data_id, config.setting);
    if (hosted.device->InitSetting(config.setting) == 0) {
      // Thrown inside the try on purpose: the handler below adds the config file and the key's
      // path, as it does for exceptions from the plug-in.
      throw ConfigError("the device refused it");
    }
  } catch (const std::exception& e) {
    throw ConfigError("config file " + config_path + ": " + config.where + ".setting: device " +
                      std::to_string(config.data_id) + " did not accept it: " + e.what());
  }
  hosted.device->ao_names_ = analog_signal_names();

  const TransportConfig& t = config.transport;
  hosted.line = t.serial;
  // Read after InitSetting, so a speed the device chooses while taking its setting counts. A
  // configured baud wins over it.
  hosted.line.baud = t.baud.value_or(hosted.device->baud_rate_);
  const bool socket = t.kind == TransportKind::tcp || t.kind == TransportKind::rtu_over_tcp;
  if (!socket && hosted.line.baud <= 0) {
    throw ConfigError("config file " + config_path + ": " + config.where +
                      ".transport.baud: missing, and the device has no line speed of its own");
  }
  // Applies to the device's own speed only. A device that brings 14400, which is not in the table,
  // is refused here instead of being opened at 9600.
  if (!socket && !t.baud && !is_supported_baud(hosted.line.baud)) {
    throw ConfigError("config file " + config_path + ": " + config.where +
                      ".transport.baud: missing, and the device's own line speed " +
                      unsupported_baud_text(hosted.line.baud) + "; set the line's speed here");
  }
  return hosted;
}

}  // namespace smd::device
