/*
 * Frees the libmodbus context along with its transport and sends a register read to the matching
 * libmodbus call.
 */
#include "poll/link_transport.h"

#include <modbus/modbus.h>

namespace smd_runtime {

void ModbusContextDeleter::operator()(modbus_t* context) const {
  // Closing comes first, as it still needs the context that modbus_free() releases.
  modbus_close(context);
  modbus_free(context);
}

int LinkTransport::read_registers(RegisterTable table, int start, int count,
                                  std::uint16_t* registers) {
  return table == RegisterTable::input
             ? modbus_read_input_registers(context(), start, count, registers)
             : modbus_read_registers(context(), start, count, registers);
}

}  // namespace smd_runtime
