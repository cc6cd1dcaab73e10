#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_namespace.h"
#include "app/host_assembly.h"
#include "base/annotated_mutex.h"
#include "base/stop_source.h"
#include "poll/bus_loop.h"

// The devices and buses a run polls, from the first assembled host on, as
// reloads of the config change them while polling goes on. A device whose
// settings a reload leaves as they were keeps its device object, controller
// and schedule; its bus keeps running when its devices stay the same, and
// is restarted (after the round in flight) when devices join or leave it.
// Everything here runs on the run's main thread, but the scrapes.
namespace smd::app {

class LiveHost {
 public:
  struct Settings {
    std::optional<std::uint64_t> rounds;  // per device, as for the bus loops
    bool frame_trace = false;
    // Called for each device before its first round: the first host's and
    // the ones a reload adds (outputs, publisher).
    std::function<void(AssembledDevice&)> attach;
    // Called on a bus thread when its loop ends (may be called while the
    // main thread waits for a signal).
    std::function<void()> loop_ended;
    // Called by a reload once the new set polls, before the devices it
    // removed are released: whoever watches the devices lets go of them.
    std::function<void(const LiveHost&)> applied;
    // Called by a reload with the dataIds of the new set, once the buses it
    // stops have stopped and before the devices it adds are attached:
    // whoever forwards the devices' rows (the publisher) follows the set
    // before any added device reports a status.
    std::function<void(const std::vector<std::uint32_t>&)> devices_changed;
    // At the same point: the new set's devices, and the dataIds of those
    // the reload set up anew (added, or changed in any setting).
    std::function<void(const std::vector<const AssembledDevice*>&, const std::set<std::uint32_t>&)>
        devices_set_up;
  };

  // A bus as it polls now: its link and devices.
  struct BusView {
    const ModbusLink* link = nullptr;
    std::vector<const AssembledDevice*> devices;
  };

  // What a reload changed.
  struct Change {
    // changed: set up anew under the same dataId (its entry differs).
    std::size_t kept = 0, changed = 0, added = 0, removed = 0;
    std::size_t buses_restarted = 0, buses_started = 0, buses_stopped = 0;
  };

  // Takes the host over before polling starts.
  LiveHost(std::unique_ptr<AssembledHost> host, Settings settings);
  ~LiveHost();
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  void start();
  // Every bus loop has ended (its devices did their rounds, or it stopped).
  bool ended() const;
  // Asks every bus to stop and waits for them (each after its read in flight).
  void stop();

  // Reads the config file again and applies it: ConfigError,
  // PluginLoadError or TransportError, as `run` refuses a config at
  // start-up, and then nothing has changed. Devices are told apart by
  // their dataId; a device whose entry in the config is not the same as
  // before is removed and added anew. The plug-in and the publish section
  // cannot change while running (a restart applies them).
  Change reload();

  // The devices polled now, in the order of the config, and the buses.
  std::vector<const AssembledDevice*> devices() const;
  std::vector<BusView> buses() const;
  const HostConfig& first_config() const { return first_host_->config(); }

  // Calls `visit` with the devices and links polled now; the set does not
  // change while it runs (any thread).
  void visit(const std::function<void(const std::vector<const PolledDevice*>&,
                                      const std::vector<const ModbusLink*>&)>& visit) const;

 private:
  // A device polled now and the assembled host that made it: the host (its
  // devices, its simulators) stays while any handle on one of its devices
  // is held, by the set polled now or by a bus.
  using DeviceHandle = std::shared_ptr<AssembledDevice>;

  struct Bus {
    std::string key;
    std::vector<DeviceHandle> devices;  // outlive the loop that polls them
    std::unique_ptr<StopSource> stop;
    std::unique_ptr<BusLoop> loop;
    QV520Simulator* simulator = nullptr;            // serving the line, if simulated
    std::unique_ptr<QV520Simulator> own_simulator;  // made by a reload
  };

  // A bus to start, made ready by plan().
  struct NewBus {
    std::string key;
    std::vector<DeviceHandle> devices;
    std::unique_ptr<QV520Simulator> simulator;
    std::unique_ptr<ModbusLink> link;
  };
  struct Plan {
    Json::Value entries;
    std::shared_ptr<AssembledHost> fresh;  // the devices set up anew
    std::vector<DeviceHandle> devices;     // the new set, in the config's order
    std::set<std::string> staying;         // the keys of the buses that go on
    std::vector<NewBus> buses;
    LinePolicy tcp_line = LinePolicy::keep_open;
  };
  Plan plan();
  Change apply(Plan plan);
  // The publishers follow the new set (devices_changed, devices_set_up).
  void tell_followers(const Plan& plan);
  // A bus over `devices` on `link`, its loop not started yet.
  std::unique_ptr<Bus> make_bus(std::string key, std::vector<DeviceHandle> devices,
                                std::unique_ptr<ModbusLink> link, LinePolicy line);
  static void stop_buses(std::vector<std::unique_ptr<Bus>>& buses);
  void refresh_scraped();

  Settings settings_;
  LinePolicy tcp_line_;
  std::optional<TempDir> sim_dir_;  // for the simulated lines a reload makes
  std::uint64_t reloads_ = 0;
  // The first assembled host stays for the whole run (it holds the plug-in,
  // the config path and its simulators' folder), so devices removed from it
  // are released at the end; they are stopped and hold no line. A host a
  // reload made goes with the last handle on its devices.
  std::shared_ptr<AssembledHost> first_host_;
  std::vector<DeviceHandle> devices_;
  Json::Value entries_;  // read_config_entries() of the config applied last
  std::vector<std::unique_ptr<Bus>> buses_;

  mutable Mutex scraped_mutex_;
  std::vector<const PolledDevice*> scraped_devices_ GUARDED_BY(scraped_mutex_);
  std::vector<const ModbusLink*> scraped_links_ GUARDED_BY(scraped_mutex_);
};

}  // namespace smd::app
