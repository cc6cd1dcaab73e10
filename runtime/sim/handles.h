#pragma once

// Owners for the C handles the simulator's parts hold: libmodbus contexts and
// register tables (descriptors: base/unique_fd.h).
#include <modbus/modbus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "sim/sim_namespace.h"

namespace smd::sim {

struct ModbusFree {
  // The contexts here never own their descriptor (modbus_free leaves it open).
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
using ModbusPtr = std::unique_ptr<modbus_t, ModbusFree>;

struct MappingFree {
  void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using MappingPtr = std::unique_ptr<modbus_mapping_t, MappingFree>;

inline std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace smd::sim
