#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/device_namespace.h"

class SMDSPDevice;
class SMDSPDeviceProvider;

// A device plug-in loaded with dlopen. Code and type information of every
// provider and device it created live in the library, so whatever the host
// gets from it keeps a share of the library: it is unloaded only after the
// last device is deleted and the last provider released.
namespace smd::device {

class PluginLibrary : public std::enable_shared_from_this<PluginLibrary> {
 public:
  // PluginLoadError with the path and the dlerror text.
  static std::shared_ptr<PluginLibrary> open(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return path_; }

  // Calls get_providers and keeps the first serial-device provider; the
  // others are released at once. PluginLoadError if the entry is missing or
  // offers no such provider.
  std::shared_ptr<SMDSPDeviceProvider> device_provider();

  // A new device from `provider`, deleted through its virtual destructor
  // while the library is still loaded.
  std::shared_ptr<SMDSPDevice> create_device(const std::shared_ptr<SMDSPDeviceProvider>& provider);

 private:
  PluginLibrary(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  void* handle_;
};

}  // namespace smd::device
