#pragma once

#include "app/app_namespace.h"
#include "status_api/run_status.h"

namespace smd::app {

class LiveHost;

// Points the status page at the buses and devices the live host polls now;
// called again after every reload.
void follow_live_host(RunStatus& status, const LiveHost& live);

}  // namespace smd::app
