// The host's device controller over a device the built plug-in made.
#include "device/device_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "device/device_setup.h"
#include "device/plugin_library.h"
#include "host/SMDSPDevice.h"
#include "host/SMDSPDeviceProvider.h"

namespace {

// The host's report check, on a device from the loaded plug-in that outlives
// the host's own handle on the library.
TEST(DeviceController, ReportsASignalOnlyWhenItMovesBeyondItsDeadband) {
  smd::config::DeviceConfig config;
  config.data_id = 7;
  config.signals["val_0500"].deadband = 0.5f;
  config.transport.kind = smd::config::TransportKind::tcp;
  auto library = smd::device::PluginLibrary::open(SMD_PLUGIN_PATH);
  smd::device::HostedDevice hosted =
      smd::device::set_up_device(*library, library->device_provider(), config, "test config");
  library.reset();  // the device keeps the plug-in loaded
  const std::shared_ptr<SMDSPDevice>& device = hosted.device;
  smd::device::DeviceController* controller = hosted.controller.get();
  EXPECT_EQ(device->DeviceType(), "qv520");

  const struct {
    const char* signal;
    float value;
    bool report;
  } steps[] = {
      {"val_0500", 10.0f, true},   // first value
      {"val_0500", 10.4f, false},  // within the deadband of 10.0
      {"val_0500", 10.6f, true},
      {"val_0500", 10.2f, false},  // within the deadband of 10.6, the last reported
      {"val_0500", 10.0f, true},
      {"val_0502", 1.0f, true},  // no deadband: every change
      {"val_0502", 1.0f, false},
      {"val_0502", 1.0001f, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(controller->OnCheckAOReport(*device, step.signal, step.value), step.report)
        << step.signal << " " << step.value;
  }
}

}  // namespace
