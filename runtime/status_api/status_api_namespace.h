#pragma once

#include "config/config_namespace.h"
#include "metrics/metrics_namespace.h"
#include "poll/poll_namespace.h"
#include "publish/publish_namespace.h"
#include "records/records_namespace.h"
#include "sparkplug/sparkplug_namespace.h"
#include "status/status_namespace.h"
#include "store/store_namespace.h"

// The status_api layer names what the layers below it declare without
// qualifying them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::status_api {

using namespace smd::metrics;
using namespace smd::sparkplug;
using namespace smd::publish;
using namespace smd::store;
using namespace smd::poll;
using namespace smd::status;
using namespace smd::config;
using namespace smd::records;
using namespace smd::base;

}  // namespace smd::status_api
