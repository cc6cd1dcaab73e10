/*
 * Opens a shared library, calls its entry function and keeps the first provider that casts to the
 * serial-port kind, which create_device then uses. That pointer is borrowed from the provider
 * list. The list is emptied before the library closes, since the providers' destructors are code
 * inside it. One process-wide instance is loaded on the first call of built_plugin.
 */
#include "bench/loaded_plugin.h"

#include <dlfcn.h>

#include <stdexcept>

#include "plugin/get_providers.h"

namespace bench {

LoadedPlugin::LoadedPlugin(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) throw std::runtime_error("plug-in " + path + ": " + dlerror());
  auto entry = reinterpret_cast<GetProvidersFunction>(dlsym(handle_, kGetProvidersSymbol));
  if (entry == nullptr) {
    // Copied before dlclose, which may replace the loader's message.
    const std::string why = dlerror();
    dlclose(handle_);
    throw std::runtime_error("plug-in " + path + ": " + why);
  }
  providers_ = entry();
  for (const auto& provider : providers_) {
    device_provider_ = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
    if (device_provider_ != nullptr) break;
  }
  if (device_provider_ == nullptr) {
    providers_.clear();
    dlclose(handle_);
    throw std::runtime_error("plug-in " + path + ": offers no serial-port device provider");
  }
}

LoadedPlugin::~LoadedPlugin() {
  providers_.clear();
  dlclose(handle_);
}

std::unique_ptr<SMDSPDevice> LoadedPlugin::create_device() const {
  return std::unique_ptr<SMDSPDevice>(device_provider_->create());
}

const LoadedPlugin& built_plugin() {
  static const LoadedPlugin plugin(SMD_PLUGIN_PATH);
  return plugin;
}

}  // namespace bench
