#pragma once

#include <json/value.h>

namespace unidata {

// A setting counts as given when its lookup yields anything but JSON null; a
// missing member reads as null too.
inline bool is_present(const Json::Value& value) { return value.type() != Json::nullValue; }

}  // namespace unidata
