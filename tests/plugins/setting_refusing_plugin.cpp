// A plug-in whose device refuses every setting it is given (InitSetting
// answers 0), as a device does with a setting the host's own checks let pass.
#include "host/SMDSPDeviceProvider.h"
#include "host/SPModbus.h"
#include "plugin/get_providers.h"
#include "quiet_device.h"

namespace {

class SettingRefusingDevice : public QuietDevice {
 public:
  int InitSetting(const Json::Value&) override { return 0; }
  int process_payload(tab_type, unsigned int) override { return 0; }
};

class SettingRefusingProvider : public SMDSPDeviceProvider {
 public:
  SMDSPDevice* create() const override { return new SettingRefusingDevice(); }
};

}  // namespace

std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<SettingRefusingProvider>()};
}
