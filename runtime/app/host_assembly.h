#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "device/device_setup.h"
#include "poll/bus_loop.h"
#include "poll/modbus_link.h"
#include "sim/qv520_simulator.h"
#include "sim/register_image.h"

// A host put together from a config, up to the moment polling could start:
// the plug-in loaded, every device created and set up, devices grouped by
// the bus they share, in-process simulators serving, one link per bus (not
// yet open). `run` and `check` both start from here, so what `check` proves
// about a config holds for `run`.
namespace smd_runtime {

class PluginLibrary;

// A private folder for the links to in-process simulators' lines.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct AssembledDevice {
  HostedDevice hosted;
  PolledDevice polled;
  std::optional<RegisterImage> image;  // simulator transport
};

struct AssembledBus {
  std::vector<AssembledDevice*> devices;
  std::unique_ptr<ModbusLink> link;  // handed to the bus loop
};

class AssembledHost {
 public:
  // Everything a config can be refused for is refused here (ConfigError,
  // PluginLoadError, TransportError), before any output exists: more buses,
  // serial lines or simulators than one host holds too, with the limit.
  // Reserves the links' descriptor numbers below 1024. Installs the stop
  // signals and blocks them before the simulators' threads start.
  static std::unique_ptr<AssembledHost> assemble(const std::string& config_path);

  AssembledHost(const AssembledHost&) = delete;
  AssembledHost& operator=(const AssembledHost&) = delete;
  ~AssembledHost();

  const HostConfig& config() const { return config_; }
  std::vector<AssembledDevice>& devices() { return devices_; }
  std::vector<AssembledBus>& buses() { return buses_; }

  // One loop per bus, each taking its bus's link.
  std::vector<std::unique_ptr<BusLoop>> make_loops(std::optional<std::uint64_t> rounds,
                                                   const std::atomic<bool>& stop);
  void stop_simulators();

 private:
  explicit AssembledHost(HostConfig config);

  // Declared in the order they may be torn down last to first: devices
  // before the plug-in's library, simulators before their folder.
  HostConfig config_;
  std::shared_ptr<PluginLibrary> library_;
  std::vector<AssembledDevice> devices_;
  std::optional<TempDir> sim_dir_;
  std::vector<std::unique_ptr<QV520Simulator>> simulators_;
  std::vector<AssembledBus> buses_;
  // TCP buses keep their connection open between rounds only while every
  // bus has a descriptor slot of its own.
  LinePolicy tcp_line_ = LinePolicy::keep_open;
};

}  // namespace smd_runtime
