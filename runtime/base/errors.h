#pragma once

#include <stdexcept>
#include <string>

// One exception type per failure domain of the host runtime, all under one
// base. Messages name the file, device, setting, port or address and say
// what to do. Whether a failure is bad input or a failure while running is
// told by the phase it happens in, not by its type.
namespace smd::base {

struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A config or register file that cannot be used as given.
struct ConfigError : HostError {
  using HostError::HostError;
};

// A plug-in that does not load or does not offer what a host needs.
struct PluginLoadError : HostError {
  using HostError::HostError;
};

// A serial port or TCP peer that cannot be opened or used.
struct TransportError : HostError {
  using HostError::HostError;
};

// The history database cannot be opened, written or read.
struct StoreError : HostError {
  using HostError::HostError;
};

// Process exit status, the same for every command.
enum ExitStatus : int {
  kExitDone = 0,
  kExitFailed = 1,   // something failed while running
  kExitRefused = 2,  // refused while preparing: config, plug-in, setting, arguments, outputs
};

}  // namespace smd::base
