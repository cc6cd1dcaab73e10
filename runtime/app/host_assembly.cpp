/*
 * Turns a config into a host that is ready to poll: it creates the devices through the plug-in,
 * groups those that share a line or endpoint into buses, and gives each bus one link. The full
 * path loads the config, checks the limits, sets up the devices, starts the simulators, makes the
 * links and reserves descriptors, in that order. A shorter path stops once the devices are set up.
 * The poll loops then take the links over, while the devices they poll stay in the host, which
 * must therefore outlive them.
 */
#include "app/host_assembly.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/errors.h"
#include "base/json_file.h"
#include "device/device_controller.h"
#include "device/plugin_library.h"
#include "host/SMDSPDeviceProvider.h"
#include "poll/link_descriptors.h"

namespace smd::app {

namespace {

// Resolves symbolic links, so two names of one serial port give one bus. A path that cannot be
// resolved, such as that of an unplugged adapter, is used as written.
std::string canonical_port(const std::string& port) {
  char resolved[PATH_MAX];
  return realpath(port.c_str(), resolved) != nullptr ? std::string(resolved) : port;
}

}  // namespace

// Devices with equal keys share one link and one poll loop. Hosts are compared as text, so a host
// name and its numeric address make two buses. The kind in front keeps Modbus TCP and RTU over TCP
// to the same endpoint apart. A simulated device that names no line gets a bus keyed by its data
// id.
std::string bus_key(const DeviceConfig& config) {
  const TransportConfig& t = config.transport;
  switch (t.kind) {
    case TransportKind::rtu:
      return "rtu " + canonical_port(t.serial.port);
    case TransportKind::tcp:
      return "tcp " + t.host + ":" + std::to_string(t.tcp_port);
    case TransportKind::rtu_over_tcp:
      return "rtu-over-tcp " + t.host + ":" + std::to_string(t.tcp_port);
    case TransportKind::simulator:
      if (!t.line.empty()) return "simulator line " + t.line;
      break;
  }
  return "simulator " + std::to_string(config.data_id);
}

// Expects two devices with the same bus key, hence of the same transport kind, which is why
// testing the kind of one is enough. TCP kinds have no serial settings to compare.
void check_shared_line(const AssembledDevice& first, const AssembledDevice& other) {
  const TransportConfig& a = first.polled.config->transport;
  const TransportConfig& b = other.polled.config->transport;
  if (a.kind == TransportKind::tcp || a.kind == TransportKind::rtu_over_tcp) return;
  SerialLine theirs = other.hosted.line;
  theirs.port = first.hosted.line.port;  // the same port, maybe by another name
  if (theirs != first.hosted.line || a.pause_after_connect_ms != b.pause_after_connect_ms) {
    const std::string line =
        a.kind == TransportKind::rtu ? a.serial.port : "simulator line \"" + a.line + "\"";
    throw ConfigError(other.polled.config->where + ".transport shares " + line + " with " +
                      first.polled.config->where +
                      " but not its line settings (baud, parity, dataBits, stopBits, rs485, rts, "
                      "pauseAfterConnectMs must match)");
  }
}

namespace {

// What one host can hold. Every bus has a thread of its own; every serial
// line (the built-in simulators' included) keeps a descriptor below 1024 for
// the whole run, and each simulator takes more of them for its own side.
constexpr std::size_t kMaxBuses = 10000;
constexpr std::size_t kMaxSimulatorDevices = 100;
// Descriptor numbers kept for the links; the rest of the low range is left
// to what the process opened before (the simulators, the plug-in, stdio).
constexpr std::size_t kMaxLinkSlots = 900;

struct BusCounts {
  std::size_t serial = 0;
  std::size_t tcp = 0;
  std::size_t simulators = 0;
};

// Buses are counted once per key but simulators once per device: three simulated devices on one
// named line give serial 1 and simulators 3.
BusCounts count_buses(const HostConfig& config) {
  std::map<std::string, TransportKind> buses;
  BusCounts counts;
  for (const DeviceConfig& device : config.devices) {
    buses.emplace(bus_key(device), device.transport.kind);
    if (device.transport.kind == TransportKind::simulator) ++counts.simulators;
  }
  for (const auto& [key, kind] : buses) {
    const bool socket = kind == TransportKind::tcp || kind == TransportKind::rtu_over_tcp;
    (socket ? counts.tcp : counts.serial) += 1;
  }
  return counts;
}

}  // namespace

void check_host_limits(const HostConfig& config) {
  const BusCounts counts = count_buses(config);
  const std::string& config_path = config.path;
  const std::size_t buses = counts.serial + counts.tcp;
  if (buses > kMaxBuses) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(buses) +
                      " buses (serial lines and TCP endpoints); one host polls at most " +
                      std::to_string(kMaxBuses) + ": split the devices over more hosts");
  }
  // TCP endpoints are not held to this limit because their connections can be closed between
  // rounds; a serial line keeps its descriptor.
  if (counts.serial > kMaxLinkSlots) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(counts.serial) +
                      " serial lines; one host opens at most " + std::to_string(kMaxLinkSlots) +
                      " (each holds a descriptor below 1024, as libmodbus waits with select())");
  }
  if (counts.simulators > kMaxSimulatorDevices) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(counts.simulators) +
                      " devices on the built-in simulator; one host runs at most " +
                      std::to_string(kMaxSimulatorDevices) + " of them");
  }
}

// Decides whether TCP connections may stay open between rounds. With 10 serial lines and 950
// endpoints, 900 slots are asked for; if all are held, 960 links exceed them and the TCP links
// must take turns.
LinePolicy reserve_link_descriptors(const HostConfig& config) {
  const BusCounts counts = count_buses(config);
  const std::string& config_path = config.path;
  const std::size_t wanted = std::min(counts.serial + counts.tcp, kMaxLinkSlots);
  const std::size_t held = LinkDescriptors::reserve(wanted);
  // Endpoints that take turns still need one slot beyond the serial lines: 900 lines and one
  // endpoint with 900 slots held are refused, while 899 lines and one endpoint fit.
  if (counts.serial > held || (counts.tcp > 0 && counts.serial >= held)) {
    throw ConfigError("config file " + config_path + ": " + std::to_string(counts.serial) +
                      " serial lines and " + std::to_string(counts.tcp) +
                      " TCP endpoints, but only " + std::to_string(held) +
                      " descriptors below 1024 are free for them (libmodbus waits with "
                      "select()); each serial line holds one for the whole run");
  }
  return counts.serial + counts.tcp <= held ? LinePolicy::keep_open
                                            : LinePolicy::close_between_rounds;
}

// Reads the file a second time, after load_config() has parsed it, to keep the entries as written.
// The device count and the data ids, compared position by position, tie this reading to the first;
// a mismatch is refused, so an entry is not filed under another device's id.
Json::Value read_config_entries(const HostConfig& config) {
  const JsonFile file = read_json_file(config.path, "config file", kConfigLimits);
  Json::Value entries(Json::objectValue);
  entries["plugin"] = file.root["plugin"];
  entries["publish"] = file.root["publish"];
  Json::Value& by_id = entries["devices"] = Json::Value(Json::objectValue);
  const Json::Value& devices = file.root["devices"];
  bool same = devices.isArray() && devices.size() == config.devices.size();
  for (Json::ArrayIndex i = 0; same && i < devices.size(); ++i) {
    // The type tests come first because asUInt() throws on a value it cannot convert.
    same = devices[i].isObject() && devices[i]["dataId"].isUInt() &&
           devices[i]["dataId"].asUInt() == config.devices[i].data_id;
    if (same) by_id[std::to_string(config.devices[i].data_id)] = devices[i];
  }
  if (!same) {
    throw ConfigError("config file " + config.path +
                      " changed while it was read; try again once it is written");
  }
  return entries;
}

// Simulated lines also end in the serial case, so their port must already be the simulator's
// pseudo-terminal when this is called.
std::unique_ptr<ModbusLink> make_link(const DeviceConfig& config, const SerialLine& line) {
  const TransportConfig& t = config.transport;
  if (t.kind == TransportKind::tcp) {
    return ModbusLink::tcp(t.host, t.tcp_port, t.pause_after_connect_ms);
  }
  if (t.kind == TransportKind::rtu_over_tcp) {
    return ModbusLink::rtu_over_tcp(t.host, t.tcp_port, t.pause_after_connect_ms);
  }
  return ModbusLink::rtu(line, t.pause_after_connect_ms);
}

// Each member must have its register image loaded, as the optional is dereferenced without a test.
std::unique_ptr<QV520Simulator> serve_simulated_line(const std::vector<AssembledDevice*>& members,
                                                     const std::string& link_path) {
  // One simulated line per bus, with a slave for each of its devices.
  std::vector<SimulatedSlave> slaves;
  for (const AssembledDevice* d : members) {
    slaves.push_back({d->polled.config->transport.slave, *d->image});
  }
  return QV520Simulator::serve_pty(std::move(slaves), link_path);
}

// mkdtemp() replaces the X characters in place, so the string must be writable and holds the
// folder's real name afterwards. An empty TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/smd-host-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw TransportError("cannot create a folder for the simulator lines under " + pattern);
  }
  path_ = pattern;
}

// rmdir() removes just an empty folder, so whatever was created inside must be gone by now. A
// failure is ignored.
TempDir::~TempDir() { rmdir(path_.c_str()); }

// The device count comes from config_ because the parameter has been moved from, so config_ must
// stay declared before devices_. The vector gets its final size here: buses and poll loops keep
// pointers into it, which a resize would invalidate.
AssembledHost::AssembledHost(HostConfig config)
    : config_(std::move(config)), devices_(config_.devices.size()) {}

// The body runs before the members are destroyed, so the simulators stop while the rest of the
// host still exists. They may have been stopped by an earlier call, so stopping twice has to be
// harmless.
AssembledHost::~AssembledHost() { stop_simulators(); }

void AssembledHost::set_up(std::shared_ptr<PluginLibrary> library) {
  const HostConfig& config = config_;
  // Register images are loaded before the plug-in is opened, so a bad registers file is refused
  // before any plug-in code runs.
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    AssembledDevice& d = devices_[i];
    d.polled.config = &config.devices[i];
    if (config.devices[i].transport.kind == TransportKind::simulator) {
      try {
        d.image = RegisterImage::load(config.devices[i].transport.registers);
      } catch (const ConfigError& e) {
        // The file's own fault, traced back to the setting that names it.
        throw ConfigError("config file " + config.path + ": devices[" + std::to_string(i) +
                          "].transport.registers: " + e.what());
      }
    }
  }

  // A null library means opening the one the config names; otherwise the caller's library is used
  // and the config's plug-in path is not opened.
  library_ = library ? std::move(library) : PluginLibrary::open(config.plugin);
  std::shared_ptr<SMDSPDeviceProvider> provider = library_->device_provider();
  for (AssembledDevice& d : devices_) {
    d.hosted = set_up_device(*library_, provider, *d.polled.config, config.path);
    d.polled.device = d.hosted.modbus;
    d.polled.controller = d.hosted.controller;
  }
}

std::unique_ptr<AssembledHost> AssembledHost::set_up_devices(
    HostConfig config, std::shared_ptr<PluginLibrary> library) {
  // Owned from the start, so an exception during set-up destroys the partly built host.
  std::unique_ptr<AssembledHost> host(new AssembledHost(std::move(config)));
  host->set_up(std::move(library));
  return host;
}

std::unique_ptr<AssembledHost> AssembledHost::assemble(const std::string& config_path) {
  std::unique_ptr<AssembledHost> host(new AssembledHost(load_config(config_path)));
  const HostConfig& config = host->config_;
  host->entries_ = read_config_entries(config);
  check_host_limits(config);
  host->set_up(nullptr);

  // The map puts buses in key order, not config order. Within a bus the devices keep config order,
  // so front() is the first one configured.
  std::map<std::string, std::vector<AssembledDevice*>> buses;
  for (AssembledDevice& d : host->devices_) {
    std::vector<AssembledDevice*>& bus = buses[bus_key(*d.polled.config)];
    // Comparing with the first member is enough: if each equals the first, they equal one another.
    if (!bus.empty()) check_shared_line(*bus.front(), d);
    bus.push_back(&d);
  }

  for (auto& [key, members] : buses) {
    AssembledBus bus;
    bus.key = key;
    bus.devices = members;
    // The transport kind is part of the key, so the first member's image tells whether the whole
    // bus is simulated.
    if (members.front()->image) {
      if (!host->sim_dir_) host->sim_dir_.emplace();
      const std::uint32_t first_id = members.front()->polled.config->data_id;
      host->simulators_.push_back(serve_simulated_line(
          members, host->sim_dir_->path() + "/qv520-" + std::to_string(first_id)));
      bus.simulator = host->simulators_.back().get();
      // Must come before make_link(), which opens the port named in the first member's line.
      for (AssembledDevice* d : members) d->hosted.line.port = bus.simulator->device_path();
    }
    bus.link = make_link(*members.front()->polled.config, members.front()->hosted.line);
    host->buses_.push_back(std::move(bus));
  }
  // Comes last so that descriptors taken by the plug-in and the simulators are already in use when
  // the free ones are counted.
  host->tcp_line_ = reserve_link_descriptors(config);
  return host;
}

// Call once, and after everything that needs the links: each is moved into its loop, leaving a
// null pointer in the bus. Loops come in the order of buses_, which callers may rely on to match
// them up.
std::vector<std::unique_ptr<BusLoop>> AssembledHost::make_loops(std::optional<std::uint64_t> rounds,
                                                                const StopSource& stop) {
  std::vector<std::unique_ptr<BusLoop>> loops;
  for (AssembledBus& bus : buses_) {
    std::vector<PolledDevice*> polled;
    for (AssembledDevice* d : bus.devices) polled.push_back(&d->polled);
    // Read before the link is moved in the next statement. Serial lines stay open whatever policy
    // was chosen for TCP.
    const LinePolicy line = bus.link->serial() ? LinePolicy::keep_open : tcp_line_;
    loops.push_back(
        std::make_unique<BusLoop>(std::move(bus.link), std::move(polled), rounds, stop, line));
  }
  return loops;
}

void AssembledHost::stop_simulators() {
  for (auto& simulator : simulators_) simulator->stop();
}

}  // namespace smd::app
