// A plug-in whose device makes its first round and never returns from the
// second: the bus thread that polls it is stuck, as a device operation
// waiting on something that never comes would leave it.
#include <chrono>
#include <thread>

#include "host/SMDSPDeviceProvider.h"
#include "host/SPModbus.h"
#include "plugin/get_providers.h"
#include "quiet_device.h"

namespace {

class StuckDevice : public QuietDevice {
 public:
  int RefreshStatus() override {
    SMDSPDevice::RefreshStatus();
    if (rounds_++ == 0) return 1;  // no read asked for: the round ends at once
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  int process_payload(tab_type, unsigned int) override { return on_error(); }

 private:
  int rounds_ = 0;
};

class StuckProvider : public SMDSPDeviceProvider {
 public:
  SMDSPDevice* create() const override { return new StuckDevice(); }
};

}  // namespace

std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<StuckProvider>()};
}
