#pragma once

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_namespace.h"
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
namespace smd::device {
class PluginLibrary;
}  // namespace smd::device

namespace smd::app {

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
  std::string key;  // bus_key() of its devices
  std::vector<AssembledDevice*> devices;
  std::unique_ptr<ModbusLink> link;     // handed to the bus loop
  QV520Simulator* simulator = nullptr;  // the in-process simulator serving the line, if any
};

// What devices share a bus by: "rtu /dev/ttyS0", "tcp 10.0.0.5:502",
// "simulator line a", or a simulator device's line of its own.
std::string bus_key(const DeviceConfig& config);
// ConfigError when the config holds more buses, serial lines or simulator
// devices than one host does, with the limit.
void check_host_limits(const HostConfig& config);
// Devices that share a serial line share its settings too: ConfigError
// naming both devices otherwise.
void check_shared_line(const AssembledDevice& first, const AssembledDevice& other);
// Reserves descriptor numbers below 1024 for the config's buses, and tells
// whether TCP buses may keep their connections open between rounds;
// ConfigError when too few numbers are free.
LinePolicy reserve_link_descriptors(const HostConfig& config);
// The config file's own entries for `config` (read from the same file):
// {"plugin": .., "publish": .., "devices": {"<dataId>": entry}}, for telling
// which settings a reload changed. ConfigError when the file no longer
// holds the devices of `config` (it changed between the two reads).
Json::Value read_config_entries(const HostConfig& config);
// The link of a bus whose first device has `config`, on `line` (serial).
std::unique_ptr<ModbusLink> make_link(const DeviceConfig& config, const SerialLine& line);
// A simulated line at `link_path` with a slave for each of `members` (all
// simulator devices, their register images loaded).
std::unique_ptr<QV520Simulator> serve_simulated_line(const std::vector<AssembledDevice*>& members,
                                                     const std::string& link_path);

class AssembledHost {
 public:
  // Everything a config can be refused for is refused here (ConfigError,
  // PluginLoadError, TransportError), before any output exists: more buses,
  // serial lines or simulators than one host holds too, with the limit.
  // Reserves the links' descriptor numbers below 1024. The simulators'
  // threads start here: block the signals the command takes first.
  static std::unique_ptr<AssembledHost> assemble(const std::string& config_path);
  // Only the devices of `config`, set up with `library`: no buses, links or
  // simulators (the devices a reload adds to a running host).
  static std::unique_ptr<AssembledHost> set_up_devices(HostConfig config,
                                                       std::shared_ptr<PluginLibrary> library);

  AssembledHost(const AssembledHost&) = delete;
  AssembledHost& operator=(const AssembledHost&) = delete;
  ~AssembledHost();

  const HostConfig& config() const { return config_; }
  const Json::Value& config_entries() const { return entries_; }  // read_config_entries()
  const std::shared_ptr<PluginLibrary>& library() const { return library_; }
  LinePolicy tcp_line_policy() const { return tcp_line_; }
  std::vector<AssembledDevice>& devices() { return devices_; }
  std::vector<AssembledBus>& buses() { return buses_; }

  // One loop per bus, each taking its bus's link.
  std::vector<std::unique_ptr<BusLoop>> make_loops(std::optional<std::uint64_t> rounds,
                                                   const StopSource& stop);
  void stop_simulators();

 private:
  explicit AssembledHost(HostConfig config);
  // Loads the register images and sets up every device (the plug-in opened
  // from the config unless `library` is given).
  void set_up(std::shared_ptr<PluginLibrary> library);

  // Declared in the order they may be torn down last to first: devices
  // before the plug-in's library, simulators before their folder.
  HostConfig config_;
  Json::Value entries_;
  std::shared_ptr<PluginLibrary> library_;
  std::vector<AssembledDevice> devices_;
  std::optional<TempDir> sim_dir_;
  std::vector<std::unique_ptr<QV520Simulator>> simulators_;
  std::vector<AssembledBus> buses_;
  // TCP buses keep their connection open between rounds only while every
  // bus has a descriptor slot of its own.
  LinePolicy tcp_line_ = LinePolicy::keep_open;
};

}  // namespace smd::app
