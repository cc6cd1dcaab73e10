#pragma once

#include "config/config_namespace.h"
#include "poll/poll_namespace.h"

// The service layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::service {

using namespace smd::poll;
using namespace smd::config;
using namespace smd::base;

}  // namespace smd::service
