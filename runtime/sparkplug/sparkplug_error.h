#pragma once

#include "base/errors.h"
#include "sparkplug/sparkplug_namespace.h"

namespace smd::sparkplug {

// A Sparkplug id, message or counter that cannot be used as given: an id
// holding a topic wildcard, a STATE message that is not the JSON it must
// be, a birth/death counter that cannot be saved.
struct SparkplugError : HostError {
  using HostError::HostError;
};

}  // namespace smd::sparkplug
