#pragma once

#include "config/config_namespace.h"
#include "device/device_namespace.h"

// The poll layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::poll {

using namespace smd::device;
using namespace smd::config;

}  // namespace smd::poll
