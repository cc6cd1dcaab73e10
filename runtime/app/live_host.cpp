#include "app/live_host.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "config/config.h"
#include "device/plugin_library.h"

namespace smd::app {

namespace {

std::string summary_of(const AssembledDevice& d) {
  return d.polled.stats.summary(d.polled.config->data_id, d.polled.elapsed);
}

// A handle on `device`, one of `host`'s devices, that keeps `host`.
std::shared_ptr<AssembledDevice> handle_on(const std::shared_ptr<AssembledHost>& host,
                                           AssembledDevice* device) {
  return std::shared_ptr<AssembledDevice>(host, device);
}

std::vector<AssembledDevice*> raw(const std::vector<std::shared_ptr<AssembledDevice>>& handles) {
  std::vector<AssembledDevice*> devices;
  for (const auto& d : handles) devices.push_back(d.get());
  return devices;
}

}  // namespace

LiveHost::LiveHost(std::unique_ptr<AssembledHost> host, Settings settings)
    : settings_(std::move(settings)),
      tcp_line_(host->tcp_line_policy()),
      first_host_(std::move(host)) {
  entries_ = first_host_->config_entries();
  for (AssembledDevice& d : first_host_->devices()) devices_.push_back(handle_on(first_host_, &d));
  for (AssembledBus& bus : first_host_->buses()) {
    std::vector<DeviceHandle> devices;
    for (AssembledDevice* d : bus.devices) devices.push_back(handle_on(first_host_, d));
    const LinePolicy line = bus.link->serial() ? LinePolicy::keep_open : tcp_line_;
    buses_.push_back(make_bus(bus.key, std::move(devices), std::move(bus.link), line));
    buses_.back()->simulator = bus.simulator;
  }
  for (const DeviceHandle& d : devices_) settings_.attach(*d);
  refresh_scraped();
}

// Joins the loops before any member goes; buses_ is then destroyed before hosts_, which owns the
// devices the loops point to.
LiveHost::~LiveHost() { stop(); }

void LiveHost::start() {
  for (auto& bus : buses_) bus->loop->start(settings_.loop_ended);
}

// Also true with no buses at all.
bool LiveHost::ended() const {
  return std::all_of(buses_.begin(), buses_.end(),
                     [](const std::unique_ptr<Bus>& bus) { return bus->loop->ended(); });
}

void LiveHost::stop_buses(std::vector<std::unique_ptr<Bus>>& buses) {
  // All asked first, so their reads in flight end together.
  for (auto& bus : buses) bus->stop->request_stop();
  for (auto& bus : buses) {
    // The simulator stops only after the join, so a read in flight can still be answered. The
    // destructor repeats this after an explicit stop(), so join() and stop() must bear a second
    // call.
    bus->loop->join();
    if (bus->simulator != nullptr) bus->simulator->stop();
  }
}

void LiveHost::stop() { stop_buses(buses_); }

std::vector<const AssembledDevice*> LiveHost::devices() const {
  std::vector<const AssembledDevice*> devices;
  for (const DeviceHandle& d : devices_) devices.push_back(d.get());
  return devices;
}

std::vector<LiveHost::BusView> LiveHost::buses() const {
  std::vector<BusView> views;
  for (const auto& bus : buses_) {
    std::vector<const AssembledDevice*> devices;
    for (const DeviceHandle& d : bus->devices) devices.push_back(d.get());
    views.push_back({&bus->loop->link(), std::move(devices)});
  }
  return views;
}

void LiveHost::visit(
    const std::function<void(const std::vector<const PolledDevice*>&,
                             const std::vector<const ModbusLink*>&)>& visit) const {
  MutexLock lock(scraped_mutex_);
  visit(scraped_devices_, scraped_links_);
}

void LiveHost::refresh_scraped() {
  std::vector<const PolledDevice*> devices;
  for (const DeviceHandle& d : devices_) devices.push_back(&d->polled);
  std::vector<const ModbusLink*> links;
  for (const auto& bus : buses_) links.push_back(&bus->loop->link());
  MutexLock lock(scraped_mutex_);
  scraped_devices_ = std::move(devices);
  scraped_links_ = std::move(links);
}

std::unique_ptr<LiveHost::Bus> LiveHost::make_bus(std::string key,
                                                  std::vector<DeviceHandle> devices,
                                                  std::unique_ptr<ModbusLink> link,
                                                  LinePolicy line) {
  auto bus = std::make_unique<Bus>();
  bus->key = std::move(key);
  bus->devices = std::move(devices);
  bus->stop = std::make_unique<StopSource>();
  link->set_frame_trace(settings_.frame_trace);
  std::vector<PolledDevice*> polled;
  for (const DeviceHandle& d : bus->devices) polled.push_back(&d->polled);
  bus->loop = std::make_unique<BusLoop>(std::move(link), std::move(polled), settings_.rounds,
                                        *bus->stop, line);
  return bus;
}

LiveHost::Change LiveHost::reload() { return apply(plan()); }

// Everything that can refuse the new config runs here, before anything
// running is touched: the config's checks, the new devices' setup through
// the plug-in, the buses' line checks and descriptors, and the simulated
// lines and links of the buses to start.
LiveHost::Plan LiveHost::plan() {
  const std::string& path = first_config().path;
  Plan plan;
  HostConfig config = load_config(path);
  // Any setting counts, present or to come: the file's own entries are
  // compared.
  plan.entries = read_config_entries(config);
  // Read through const references: a non-const operator[] would add the
  // members it looks for.
  const Json::Value& before = entries_;
  const Json::Value& now = plan.entries;
  if (now["plugin"] != before["plugin"]) {
    throw ConfigError("config file " + path +
                      ": \"plugin\" changed; a running host keeps the plug-in it loaded: restart "
                      "smd-host to load another");
  }
  if (now["publish"] != before["publish"]) {
    throw ConfigError("config file " + path +
                      ": \"publish\" changed; the publisher keeps its settings while running: "
                      "restart smd-host to apply them");
  }
  check_host_limits(config);

  // Devices whose entry is unchanged stay as they run; the others are set
  // up anew, through the plug-in as at start-up, in a host of their own.
  std::map<std::uint32_t, DeviceHandle> running;
  for (const DeviceHandle& d : devices_) running[d->polled.config->data_id] = d;
  HostConfig added;
  added.path = config.path;
  added.plugin = config.plugin;
  added.mqtt = config.mqtt;
  std::vector<bool> kept(config.devices.size(), false);
  for (std::size_t i = 0; i < config.devices.size(); ++i) {
    const std::uint32_t id = config.devices[i].data_id;
    const std::string key = std::to_string(id);
    kept[i] = running.count(id) != 0 && before["devices"].isMember(key) &&
              before["devices"][key] == now["devices"][key];
    if (!kept[i]) added.devices.push_back(config.devices[i]);
  }
  plan.fresh = AssembledHost::set_up_devices(std::move(added), first_host_->library());
  std::size_t fresh_index = 0;
  for (std::size_t i = 0; i < config.devices.size(); ++i) {
    plan.devices.push_back(kept[i] ? running.at(config.devices[i].data_id)
                                   : handle_on(plan.fresh, &plan.fresh->devices()[fresh_index++]));
  }

  // The buses of the new set, checked as at start-up; a bus whose devices
  // are the same ones keeps running.
  std::map<std::string, std::vector<DeviceHandle>> grouped;
  for (const DeviceHandle& d : plan.devices) {
    std::vector<DeviceHandle>& bus = grouped[bus_key(*d->polled.config)];
    if (!bus.empty()) check_shared_line(*bus.front(), *d);
    bus.push_back(d);
  }
  plan.tcp_line = reserve_link_descriptors(config);
  for (const auto& bus : buses_) {
    const auto found = grouped.find(bus->key);
    if (found != grouped.end() && found->second == bus->devices) plan.staying.insert(bus->key);
  }
  ++reloads_;
  for (auto& [key, members] : grouped) {
    if (plan.staying.count(key) != 0) continue;
    NewBus bus;
    bus.key = key;
    bus.devices = members;
    SerialLine line = members.front()->hosted.line;
    if (members.front()->image) {
      if (!sim_dir_) sim_dir_.emplace();
      bus.simulator = serve_simulated_line(
          raw(members), sim_dir_->path() + "/qv520-" +
                            std::to_string(members.front()->polled.config->data_id) + "-reload-" +
                            std::to_string(reloads_));
      line.port = bus.simulator->device_path();
    }
    bus.link = make_link(*members.front()->polled.config, line);
    plan.buses.push_back(std::move(bus));
  }
  return plan;
}

void LiveHost::tell_followers(const Plan& plan) {
  if (settings_.devices_changed) {
    std::vector<std::uint32_t> ids;
    for (const DeviceHandle& d : plan.devices) ids.push_back(d->polled.config->data_id);
    settings_.devices_changed(ids);
  }
  if (settings_.devices_set_up) {
    std::set<std::uint32_t> anew;
    for (const AssembledDevice& d : plan.fresh->devices()) anew.insert(d.polled.config->data_id);
    const std::vector<AssembledDevice*> set = raw(plan.devices);
    settings_.devices_set_up(std::vector<const AssembledDevice*>(set.begin(), set.end()), anew);
  }
}

// Nothing is refused here: the buses that change stop (after their rounds
// in flight), the new ones start.
LiveHost::Change LiveHost::apply(Plan plan) {
  Change change;
  std::vector<std::unique_ptr<Bus>> staying, retired;
  std::set<std::string> keys;
  for (const NewBus& bus : plan.buses) keys.insert(bus.key);
  for (auto& bus : buses_) {
    if (plan.staying.count(bus->key) != 0) {
      staying.push_back(std::move(bus));
      continue;
    }
    ++(keys.count(bus->key) != 0 ? change.buses_restarted : change.buses_stopped);
    retired.push_back(std::move(bus));
  }
  stop_buses(retired);
  change.buses_started = plan.buses.size() - change.buses_restarted;

  std::set<const AssembledDevice*> next;
  std::set<std::uint32_t> next_ids;
  for (const DeviceHandle& d : plan.devices) {
    next.insert(d.get());
    next_ids.insert(d->polled.config->data_id);
  }
  for (const DeviceHandle& d : devices_) {
    if (next.count(d.get()) != 0) {
      ++change.kept;
      continue;
    }
    const bool changed = next_ids.count(d->polled.config->data_id) != 0;
    ++(changed ? change.changed : change.removed);
    log(LogLevel::info, summary_of(*d) + (changed ? "; changed by the reload, set up anew"
                                                  : "; removed by the reload"));
  }
  change.added = plan.devices.size() - change.kept - change.changed;
  tell_followers(plan);
  for (AssembledDevice& d : plan.fresh->devices()) settings_.attach(d);

  buses_ = std::move(staying);
  for (NewBus& made : plan.buses) {
    if (made.simulator) {
      for (const DeviceHandle& d : made.devices) {
        d->hosted.line.port = made.simulator->device_path();
      }
    }
    const LinePolicy line = made.link->serial() ? LinePolicy::keep_open : plan.tcp_line;
    std::unique_ptr<Bus> bus =
        make_bus(std::move(made.key), std::move(made.devices), std::move(made.link), line);
    bus->own_simulator = std::move(made.simulator);
    bus->simulator = bus->own_simulator.get();
    bus->loop->start(settings_.loop_ended);
    buses_.push_back(std::move(bus));
  }
  // The set polled before is held until whoever watches the devices has
  // let go of the ones the reload removed (applied).
  std::vector<DeviceHandle> before = std::exchange(devices_, std::move(plan.devices));
  entries_ = std::move(plan.entries);
  tcp_line_ = plan.tcp_line;
  refresh_scraped();
  if (settings_.applied) settings_.applied(*this);
  // The stopped buses first (the loops that held the devices, the lines
  // they made), then the devices: a host a reload made goes with the last
  // handle on its devices.
  retired.clear();
  before.clear();
  return change;
}

}  // namespace smd::app
