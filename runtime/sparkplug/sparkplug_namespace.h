#pragma once

#include "config/config_namespace.h"
#include "publish/publish_namespace.h"
#include "records/records_namespace.h"
#include "store/store_namespace.h"

// The sparkplug layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::sparkplug {

using namespace smd::publish;
using namespace smd::store;
using namespace smd::config;
using namespace smd::records;
using namespace smd::base;

}  // namespace smd::sparkplug
