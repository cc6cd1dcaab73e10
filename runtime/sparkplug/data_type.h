#pragma once

#include <cstdint>

#include "sparkplug/sparkplug_namespace.h"

namespace smd::sparkplug {

// The Sparkplug B datatype numbers a metric's `datatype` carries; the wire
// values are fixed by the Sparkplug B definition (0 is "unknown").
enum class SparkplugDataType : std::uint32_t {
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
  kText = 14,
  kUuid = 15,
  kDataSet = 16,
  kBytes = 17,
  kFile = 18,
  kTemplate = 19,
  kPropertySet = 20,
  kPropertySetList = 21,
};

inline std::uint32_t wire_number(SparkplugDataType type) {
  return static_cast<std::uint32_t>(type);
}

}  // namespace smd::sparkplug
