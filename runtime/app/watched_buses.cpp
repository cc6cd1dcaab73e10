/*
 * Lists the buses for the service watchdog, each with its name, its devices and a bound on how
 * long it may stall. Both overloads go through one template, so an assembled host and a live one
 * are measured by the same rule. The entries point at the hosts' devices and do not own them.
 */
#include "app/watched_buses.h"

#include <algorithm>

#include "app/host_assembly.h"
#include "app/live_host.h"
#include "poll/link_descriptors.h"

namespace smd::app {

namespace {

// More TCP buses than descriptor slots take turns on the slots: each may
// wait for the others' rounds before its own.
template <typename Bus, typename LinkOf>
std::vector<WatchedBus> watched_from(const std::vector<Bus>& buses, LinkOf link_of) {
  // At least one slot, so that the division below cannot be by zero.
  const std::size_t slots = std::max<std::size_t>(1, LinkDescriptors::capacity());
  // Rounds up: 10 buses on 4 slots give (10 + 3) / 4 = 3 taking turns on a slot. Serial buses are
  // included in the count.
  const std::size_t sharing = buses.size() > slots ? (buses.size() + slots - 1) / slots : 1;
  std::vector<WatchedBus> watched;
  for (const Bus& bus : buses) {
    const ModbusLink& link = link_of(bus);
    WatchedBus w;
    w.name = link.where();
    std::vector<const DeviceConfig*> configs;
    for (const AssembledDevice* d : bus.devices) {
      // The address is of the device itself and not of the bus entry, so it stays good when a
      // BusView is gone.
      w.devices.push_back(&d->polled);
      configs.push_back(d->polled.config);
    }
    // A serial link takes no turns on the TCP slots, so its bound is worked out for one bus.
    w.stall_bound = bus_stall_bound(configs, link.serial() ? 1 : sharing);
    watched.push_back(std::move(w));
  }
  return watched;
}

}  // namespace

std::vector<WatchedBus> watched_buses(const std::vector<AssembledBus>& buses) {
  return watched_from(buses,
                      [](const AssembledBus& bus) -> const ModbusLink& { return *bus.link; });
}

std::vector<WatchedBus> watched_buses(const LiveHost& live) {
  return watched_from(live.buses(),
                      [](const LiveHost::BusView& bus) -> const ModbusLink& { return *bus.link; });
}

}  // namespace smd::app
