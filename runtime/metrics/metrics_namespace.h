#pragma once

#include "config/config_namespace.h"

// The metrics layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::metrics {

using namespace smd::config;
using namespace smd::base;

}  // namespace smd::metrics
