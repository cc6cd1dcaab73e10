#pragma once

#include "base/errors.h"

namespace smd_runtime {

// A Sparkplug id, message or counter that cannot be used as given: an id
// holding a topic wildcard, a STATE message that is not the JSON it must
// be, a birth/death counter that cannot be saved.
struct SparkplugError : HostError {
  using HostError::HostError;
};

}  // namespace smd_runtime
