#include "poll/link_transport.h"

#include <modbus/modbus.h>

namespace smd_runtime {

void ModbusContextDeleter::operator()(modbus_t* context) const {
  modbus_close(context);
  modbus_free(context);
}

int LinkTransport::read_holding_registers(int start, int count, std::uint16_t* registers) {
  return modbus_read_registers(context(), start, count, registers);
}

}  // namespace smd_runtime
