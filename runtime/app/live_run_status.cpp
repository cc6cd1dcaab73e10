#include "app/live_run_status.h"

#include <utility>
#include <vector>

#include "app/host_assembly.h"
#include "app/live_host.h"

namespace smd::app {

void follow_live_host(RunStatus& status, const LiveHost& live) {
  std::vector<RunStatus::WatchedBus> buses;
  for (const LiveHost::BusView& bus : live.buses()) {
    RunStatus::WatchedBus watched;
    watched.link = bus.link;
    for (const AssembledDevice* d : bus.devices) watched.devices.push_back(&d->polled);
    buses.push_back(std::move(watched));
  }
  status.follow(std::move(buses));
}

}  // namespace smd::app
