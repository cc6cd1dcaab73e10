#pragma once

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

// The least a Modbus master can do for one QV520 round: the same three reads
// through libmodbus, nothing before, between or after. The yardstick the
// runtime's round time is held against.
class BareModbusLoop {
 public:
  // Opens the line; std::runtime_error naming the port and libmodbus's reason.
  BareModbusLoop(const std::string& port, int slave, int timeout_ms);

  // One round: 0x0101 x 2, 0x0300 x 32, 0x0500 x 18. False if a read
  // failed; the round stops there and the line is flushed.
  bool round();

 private:
  struct ContextCloser {
    void operator()(modbus_t* context) const {
      modbus_close(context);
      modbus_free(context);
    }
  };

  std::unique_ptr<modbus_t, ContextCloser> context_;
  std::uint16_t registers_[MODBUS_MAX_READ_REGISTERS] = {};
};

}  // namespace bench
