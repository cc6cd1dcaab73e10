#pragma once

#include "check/check_namespace.h"
#include "metrics/metrics_namespace.h"
#include "output/output_namespace.h"
#include "poll/poll_namespace.h"
#include "publish/publish_namespace.h"
#include "service/service_namespace.h"
#include "sim/sim_namespace.h"
#include "sparkplug/sparkplug_namespace.h"
#include "status/status_namespace.h"
#include "status_api/status_api_namespace.h"
#include "store/store_namespace.h"

// The app layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::app {

using namespace smd::status_api;
using namespace smd::check;
using namespace smd::service;
using namespace smd::poll;
using namespace smd::output;
using namespace smd::store;
using namespace smd::publish;
using namespace smd::sparkplug;
using namespace smd::status;
using namespace smd::sim;
using namespace smd::metrics;

}  // namespace smd::app
