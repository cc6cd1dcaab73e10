#pragma once

#include <vector>

#include "app/app_namespace.h"
#include "service/bus_progress.h"

// The buses the service watchdog watches, taken from the host the run
// assembled and from the live host a reload changes.
namespace smd::app {

struct AssembledBus;
class LiveHost;

// The buses of an assembled host as the watchdog sees them. Call while the
// buses still hold their links (before their loops take them).
std::vector<WatchedBus> watched_buses(const std::vector<AssembledBus>& buses);
// The buses a running host polls now (after a reload).
std::vector<WatchedBus> watched_buses(const LiveHost& live);

}  // namespace smd::app
