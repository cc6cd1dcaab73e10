#pragma once

#include "records/records_namespace.h"

// The output layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::output {

using namespace smd::records;
using namespace smd::base;

}  // namespace smd::output
