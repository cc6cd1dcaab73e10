#include "app/live_host.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "config/config.h"
#include "device/plugin_library.h"

namespace smd_runtime {

namespace {

std::string summary_of(const AssembledDevice& d) {
  return d.polled.stats.summary(d.polled.config->data_id, d.polled.elapsed);
}

}  // namespace

LiveHost::LiveHost(std::unique_ptr<AssembledHost> host, Settings settings)
    : settings_(std::move(settings)), tcp_line_(host->tcp_line_policy()) {
  entries_ = host->config_entries();
  for (AssembledDevice& d : host->devices()) devices_.push_back(&d);
  for (AssembledBus& bus : host->buses()) {
    auto running = std::make_unique<Bus>();
    running->key = bus.key;
    running->devices = bus.devices;
    running->simulator = bus.simulator;
    running->stop = std::make_unique<StopSource>();
    const LinePolicy line = bus.link->serial() ? LinePolicy::keep_open : tcp_line_;
    bus.link->set_frame_trace(settings_.frame_trace);
    std::vector<PolledDevice*> polled;
    for (AssembledDevice* d : bus.devices) polled.push_back(&d->polled);
    running->loop = std::make_unique<BusLoop>(std::move(bus.link), std::move(polled),
                                              settings_.rounds, *running->stop, line);
    buses_.push_back(std::move(running));
  }
  hosts_.push_back(std::move(host));
  for (AssembledDevice* d : devices_) settings_.attach(*d);
  refresh_scraped();
}

LiveHost::~LiveHost() { stop(); }

void LiveHost::start() {
  for (auto& bus : buses_) bus->loop->start(settings_.loop_ended);
}

bool LiveHost::ended() const {
  return std::all_of(buses_.begin(), buses_.end(),
                     [](const std::unique_ptr<Bus>& bus) { return bus->loop->ended(); });
}

void LiveHost::stop_buses(std::vector<std::unique_ptr<Bus>>& buses) {
  // All asked first, so their reads in flight end together.
  for (auto& bus : buses) bus->stop->request_stop();
  for (auto& bus : buses) {
    bus->loop->join();
    if (bus->simulator != nullptr) bus->simulator->stop();
  }
}

void LiveHost::stop() { stop_buses(buses_); }

std::vector<const AssembledDevice*> LiveHost::devices() const {
  return {devices_.begin(), devices_.end()};
}

void LiveHost::visit(
    const std::function<void(const std::vector<const PolledDevice*>&,
                             const std::vector<const ModbusLink*>&)>& visit) const {
  std::lock_guard<std::mutex> lock(scraped_mutex_);
  visit(scraped_devices_, scraped_links_);
}

void LiveHost::refresh_scraped() {
  std::vector<const PolledDevice*> devices;
  for (const AssembledDevice* d : devices_) devices.push_back(&d->polled);
  std::vector<const ModbusLink*> links;
  for (const auto& bus : buses_) links.push_back(&bus->loop->link());
  std::lock_guard<std::mutex> lock(scraped_mutex_);
  scraped_devices_ = std::move(devices);
  scraped_links_ = std::move(links);
}

std::unique_ptr<LiveHost::Bus> LiveHost::start_bus(std::string key,
                                                   std::vector<AssembledDevice*> devices,
                                                   std::unique_ptr<ModbusLink> link,
                                                   LinePolicy line) {
  auto bus = std::make_unique<Bus>();
  bus->key = std::move(key);
  bus->devices = std::move(devices);
  bus->stop = std::make_unique<StopSource>();
  link->set_frame_trace(settings_.frame_trace);
  std::vector<PolledDevice*> polled;
  for (AssembledDevice* d : bus->devices) polled.push_back(&d->polled);
  bus->loop = std::make_unique<BusLoop>(std::move(link), std::move(polled), settings_.rounds,
                                        *bus->stop, line);
  return bus;
}

LiveHost::Change LiveHost::reload() {
  const std::string& path = first_config().path;
  HostConfig config = load_config(path);
  // Any setting counts, present or to come: the file's own entries are
  // compared.
  Json::Value entries = read_config_entries(config);
  if (entries["plugin"] != entries_["plugin"]) {
    throw ConfigError("config file " + path +
                      ": \"plugin\" changed; a running host keeps the plug-in it loaded: restart "
                      "smd-host to load another");
  }
  if (entries["publish"] != entries_["publish"]) {
    throw ConfigError("config file " + path +
                      ": \"publish\" changed; the publisher keeps its settings while running: "
                      "restart smd-host to apply them");
  }
  check_host_limits(config);

  // Devices whose entry is unchanged stay as they run; the others are set
  // up anew, through the plug-in as at start-up, in a host of their own.
  std::map<std::uint32_t, AssembledDevice*> running;
  for (AssembledDevice* d : devices_) running[d->polled.config->data_id] = d;
  HostConfig added;
  added.path = config.path;
  added.plugin = config.plugin;
  added.mqtt = config.mqtt;
  std::vector<bool> kept(config.devices.size(), false);
  for (std::size_t i = 0; i < config.devices.size(); ++i) {
    const std::uint32_t id = config.devices[i].data_id;
    const std::string key = std::to_string(id);
    kept[i] = running.count(id) != 0 && entries_["devices"].isMember(key) &&
              entries_["devices"][key] == entries["devices"][key];
    if (!kept[i]) added.devices.push_back(config.devices[i]);
  }
  std::unique_ptr<AssembledHost> fresh =
      AssembledHost::set_up_devices(std::move(added), hosts_.front()->library());
  std::vector<AssembledDevice*> next;
  std::size_t fresh_index = 0;
  for (std::size_t i = 0; i < config.devices.size(); ++i) {
    next.push_back(kept[i] ? running.at(config.devices[i].data_id)
                           : &fresh->devices()[fresh_index++]);
  }

  // The buses of the new set, checked as at start-up; a bus whose devices
  // are the same ones keeps running.
  std::map<std::string, std::vector<AssembledDevice*>> grouped;
  for (AssembledDevice* d : next) {
    std::vector<AssembledDevice*>& bus = grouped[bus_key(*d->polled.config)];
    if (!bus.empty()) check_shared_line(*bus.front(), *d);
    bus.push_back(d);
  }
  const LinePolicy tcp_line = reserve_link_descriptors(config);
  std::vector<std::unique_ptr<Bus>> unchanged, retired, started;
  std::set<std::string> staying;
  for (auto& bus : buses_) {
    const auto found = grouped.find(bus->key);
    if (found != grouped.end() && found->second == bus->devices) staying.insert(bus->key);
  }
  // What can fail is made before anything running is touched: the new
  // buses' simulated lines and links.
  struct Made {
    std::string key;
    std::vector<AssembledDevice*> devices;
    std::unique_ptr<QV520Simulator> simulator;
    std::unique_ptr<ModbusLink> link;
  };
  std::vector<Made> made;
  ++reloads_;
  for (auto& [key, members] : grouped) {
    if (staying.count(key) != 0) continue;
    Made m;
    m.key = key;
    m.devices = members;
    SerialLine line = members.front()->hosted.line;
    if (members.front()->image) {
      if (!sim_dir_) sim_dir_.emplace();
      m.simulator = serve_simulated_line(
          members, sim_dir_->path() + "/qv520-" +
                       std::to_string(members.front()->polled.config->data_id) + "-reload-" +
                       std::to_string(reloads_));
      line.port = m.simulator->device_path();
    }
    m.link = make_link(*members.front()->polled.config, line);
    made.push_back(std::move(m));
  }

  // Nothing is refused from here on.
  for (auto& bus : buses_) {
    (staying.count(bus->key) != 0 ? unchanged : retired).push_back(std::move(bus));
  }
  stop_buses(retired);
  Change change;
  std::set<const AssembledDevice*> in_next(next.begin(), next.end());
  for (const AssembledDevice* d : devices_) {
    if (in_next.count(d) != 0) {
      ++change.kept;
      continue;
    }
    ++change.removed;
    log(LogLevel::info, summary_of(*d) + "; removed by the reload");
  }
  change.added = next.size() - change.kept;
  for (AssembledDevice& d : fresh->devices()) settings_.attach(d);
  for (Made& m : made) {
    const bool serial = m.link->serial();
    if (m.simulator) {
      for (AssembledDevice* d : m.devices) d->hosted.line.port = m.simulator->device_path();
    }
    std::unique_ptr<Bus> bus = start_bus(std::move(m.key), std::move(m.devices), std::move(m.link),
                                         serial ? LinePolicy::keep_open : tcp_line);
    bus->own_simulator = std::move(m.simulator);
    bus->simulator = bus->own_simulator.get();
    started.push_back(std::move(bus));
  }
  change.buses_restarted = retired.size();
  buses_ = std::move(unchanged);
  for (auto& bus : started) {
    bus->loop->start(settings_.loop_ended);
    buses_.push_back(std::move(bus));
  }
  devices_ = std::move(next);
  entries_ = std::move(entries);
  tcp_line_ = tcp_line;
  if (!fresh->devices().empty()) hosts_.push_back(std::move(fresh));
  refresh_scraped();
  retired.clear();
  release_unused_hosts();
  return change;
}

// A host goes once no device of its own is polled: its buses have stopped
// (a device polled keeps its host), so its simulators serve nobody.
void LiveHost::release_unused_hosts() {
  std::set<const AssembledDevice*> polled(devices_.begin(), devices_.end());
  for (std::size_t i = 1; i < hosts_.size();) {
    const std::vector<AssembledDevice>& own = hosts_[i]->devices();
    const bool used = std::any_of(own.begin(), own.end(),
                                  [&](const AssembledDevice& d) { return polled.count(&d) != 0; });
    if (used) {
      ++i;
    } else {
      hosts_.erase(hosts_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace smd_runtime
