#pragma once

#include "app/app_namespace.h"
#include "status_api/run_status.h"

namespace smd::app {

class LiveHost;

// The status page's view of a run, as the run wires it: the buses and
// devices it shows are those the live host polls now, taken again after
// every reload.
class RunStatus final : public status_api::RunStatus {
 public:
  using status_api::RunStatus::follow;
  using status_api::RunStatus::RunStatus;

  void follow(const LiveHost& live);
};

}  // namespace smd::app
