#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/Provider.h"
#include "host/SMDSPDevice.h"
#include "host/SMDSPDeviceProvider.h"

namespace bench {

// The built plug-in, loaded as a host loads it. Devices it creates must be
// gone before it is destroyed: their code lives in the library.
class LoadedPlugin {
 public:
  // Throws std::runtime_error with the loader's message.
  explicit LoadedPlugin(const std::string& path);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  std::unique_ptr<SMDSPDevice> create_device() const;

 private:
  void* handle_;
  std::vector<std::shared_ptr<Provider>> providers_;
  const SMDSPDeviceProvider* device_provider_ = nullptr;
};

// The plug-in this build made, loaded once for the process.
const LoadedPlugin& built_plugin();

}  // namespace bench
