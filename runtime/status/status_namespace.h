#pragma once

#include "config/config_namespace.h"
#include "records/records_namespace.h"

// The status layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::status {

using namespace smd::config;
using namespace smd::records;
using namespace smd::base;

}  // namespace smd::status
