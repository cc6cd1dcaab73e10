#pragma once

#include "config/config_namespace.h"
#include "records/records_namespace.h"

// The device layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::device {

using namespace smd::config;
using namespace smd::records;

}  // namespace smd::device
