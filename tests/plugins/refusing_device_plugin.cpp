// A plug-in whose device reads one block every round and refuses every
// answer: its rounds end without a record, as a device does with values it
// will not publish.
#include "host/SMDSPDeviceProvider.h"
#include "host/SPModbus.h"
#include "plugin/get_providers.h"
#include "quiet_device.h"

namespace {

class RefusingDevice : public QuietDevice {
 public:
  int RefreshStatus() override {
    SMDSPDevice::RefreshStatus();
    modbus_read_registers(0x0101, 2);
    return 1;
  }
  int process_payload(tab_type, unsigned int) override { return on_error(); }
};

class RefusingProvider : public SMDSPDeviceProvider {
 public:
  SMDSPDevice* create() const override { return new RefusingDevice(); }
};

}  // namespace

std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<RefusingProvider>()};
}
