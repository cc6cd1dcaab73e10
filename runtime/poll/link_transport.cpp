/*
 * Closes a context's connection before freeing it, as modbus_free does not.
 */
#include "poll/link_transport.h"

#include <modbus/modbus.h>

namespace smd::poll {

void ModbusContextDeleter::operator()(modbus_t* context) const {
  modbus_close(context);
  modbus_free(context);
}

}  // namespace smd::poll
