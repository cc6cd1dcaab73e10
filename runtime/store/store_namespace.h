#pragma once

#include "records/records_namespace.h"

// The store layer names what the layers below it declare without qualifying
// them; nothing from a layer above is reachable this way.
namespace smd::base {}

namespace smd::store {

using namespace smd::records;
using namespace smd::base;

}  // namespace smd::store
