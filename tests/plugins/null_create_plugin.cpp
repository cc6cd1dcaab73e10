// A plug-in whose device provider hands back no device.
#include "host/SMDSPDeviceProvider.h"
#include "plugin/get_providers.h"

namespace {

class NullProvider : public SMDSPDeviceProvider {
 public:
  SMDSPDevice* create() const override { return nullptr; }
};

}  // namespace

std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<NullProvider>()};
}
