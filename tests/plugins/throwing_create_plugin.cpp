// A plug-in whose device provider fails to create a device.
#include <stdexcept>

#include "host/SMDSPDeviceProvider.h"
#include "plugin/get_providers.h"

namespace {

class ThrowingProvider : public SMDSPDeviceProvider {
 public:
  SMDSPDevice* create() const override { throw std::runtime_error("out of device licences"); }
};

}  // namespace

std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<ThrowingProvider>()};
}
