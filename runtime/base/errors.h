#pragma once

#include <stdexcept>
#include <string>

// One exception type per failure domain of the host runtime. Messages name
// the file, device, setting, port or address and say what to do.
namespace smd_runtime {

// A config or register file that cannot be used as given (start-up only).
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A plug-in that does not load or does not offer what a host needs.
struct PluginLoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A serial port or TCP peer that cannot be opened or used.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The history database cannot be opened, written or read.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace smd_runtime
