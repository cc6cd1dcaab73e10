/*
 * Loads a device plug-in and hands out its provider and devices as shared pointers that keep the
 * library loaded. open gives the library, device_provider finds the serial-device provider through
 * the plug-in's entry function, and create_device asks that provider for a device. The custom
 * deleters hold shares of the library, because the destructors of plug-in objects are code inside
 * it and must run before dlclose.
 */
#include "device/plugin_library.h"

#include <dlfcn.h>

#include "base/errors.h"
#include "host/SMDSPDevice.h"
#include "host/SMDSPDeviceProvider.h"
#include "plugin/get_providers.h"

namespace smd::device {

namespace {

// dlerror() returns null when no error is pending, and a std::string must not be built from null.
// Reading the text also clears it, so it can be fetched only once per failure.
std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

}  // namespace

// The first dlerror() drops any older error, so that the message belongs to this dlopen. RTLD_NOW
// makes an unresolved function fail here rather than at its first call.
std::shared_ptr<PluginLibrary> PluginLibrary::open(const std::string& path) {
  dlerror();
  // RTLD_LOCAL: the plug-in's own symbols stay out of the global scope;
  // host operations resolve from the executable, which exports them.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw PluginLoadError("plug-in " + path + " does not load: " + last_dl_error() +
                          " (check the \"plugin\" path in the config and that it was built)");
  }
  return std::shared_ptr<PluginLibrary>(new PluginLibrary(path, handle));
}

// Runs once the last share is gone, including those held by the deleters of providers and devices.
PluginLibrary::~PluginLibrary() { dlclose(handle_); }

std::shared_ptr<SMDSPDeviceProvider> PluginLibrary::device_provider() {
  dlerror();
  void* symbol = dlsym(handle_, kGetProvidersSymbol);
  if (symbol == nullptr) {
    throw PluginLoadError("plug-in " + path_ + " has no entry \"" + kGetProvidersSymbol +
                          "\": " + last_dl_error() + " (is it a device plug-in?)");
  }
  const auto get_providers = reinterpret_cast<GetProvidersFunction>(symbol);
  std::vector<std::shared_ptr<Provider>> providers;
  try {
    providers = get_providers();
  } catch (const std::exception& e) {
    throw PluginLoadError("plug-in " + path_ + ": get_providers failed: " + e.what());
  }
  for (std::shared_ptr<Provider>& provider : providers) {
    // A null entry or a provider of another kind gives null and is passed over; the first
    // serial-device provider wins.
    auto* device_provider = dynamic_cast<SMDSPDeviceProvider*>(provider.get());
    if (device_provider == nullptr) continue;
    // The returned pointer owns the plug-in's own share of the provider and
    // a share of the library, released in that order.
    auto keeper = [held = provider, library = shared_from_this()](SMDSPDeviceProvider*) mutable {
      held.reset();
      library.reset();
    };
    return std::shared_ptr<SMDSPDeviceProvider>(device_provider, std::move(keeper));
  }
  throw PluginLoadError("plug-in " + path_ + ": get_providers offers no serial-device provider");
}

// The device's deleter holds the provider and the library, so a caller may drop its own pointers
// to both while the device lives. The device is deleted first, then the provider's share and last
// the library's; the explicit resets fix that order, which the destruction of a lambda's captures
// does not.
std::shared_ptr<SMDSPDevice> PluginLibrary::create_device(
    const std::shared_ptr<SMDSPDeviceProvider>& provider) {
  SMDSPDevice* device = nullptr;
  try {
    device = provider->create();
  } catch (const std::exception& e) {
    throw PluginLoadError("plug-in " + path_ +
                          ": the provider could not create a device: " + e.what());
  }
  if (device == nullptr) throw PluginLoadError("plug-in " + path_ + ": provider created no device");
  auto deleter = [provider_share = provider, library = shared_from_this()](SMDSPDevice* d) mutable {
    delete d;
    provider_share.reset();
    library.reset();
  };
  return std::shared_ptr<SMDSPDevice>(device, std::move(deleter));
}

}  // namespace smd::device
