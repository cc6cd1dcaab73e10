#include "poll/serial_transport.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "config/serial_speed.h"

namespace smd_runtime {

namespace {

class SerialTransport final : public LinkTransport {
 public:
  SerialTransport(ModbusContext context, const SerialLine& line, std::string where)
      : LinkTransport(std::move(context)),
        rs485_(line.rs485),
        rts_(line.rts),
        where_(std::move(where)) {}

  int open(std::chrono::milliseconds, const StopSource*) override {
    if (modbus_connect(context()) != 0) return -1;
    const int opened = modbus_get_socket(context());
    modbus_set_socket(context(), -1);
    return opened;
  }

  std::string settle() override {
    std::string warnings;
    if (rs485_ && modbus_rtu_set_serial_mode(context(), MODBUS_RTU_RS485) == -1) {
      warnings += where_ + ": RS-485 mode not supported by the port: " +
                  std::string(modbus_strerror(errno)) + "; going on in the port's own mode";
    }
    if (rts_ != RtsMode::none) {
      const int mode = rts_ == RtsMode::up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN;
      if (modbus_rtu_set_rts(context(), mode) == -1) {
        if (!warnings.empty()) warnings += "; ";
        warnings += where_ + ": RTS control not supported: " + std::string(modbus_strerror(errno)) +
                    "; going on without it";
      }
    }
    return warnings;
  }

  // libmodbus restores the port's own settings before it closes it.
  void close(int descriptor) override {
    modbus_set_socket(context(), descriptor);
    modbus_close(context());
    modbus_set_socket(context(), -1);
  }

  const char* open_hint() const override { return " (check the adapter and the \"port\" path)"; }
  bool serial_line() const override { return true; }
  Resync resync() const override { return Resync::quiet_line; }
  std::chrono::milliseconds quiet_allowance(std::chrono::milliseconds timeout) const override {
    return std::min(kQuietLine, timeout / 2);
  }
  bool crc_error_means_out_of_step() const override { return true; }
  bool drain(int) override {
    modbus_flush(context());
    return true;
  }

 private:
  bool rs485_;
  RtsMode rts_;
  std::string where_;
};

}  // namespace

std::unique_ptr<LinkTransport> serial_transport(const SerialLine& line, const std::string& where) {
  // libmodbus would open the port at 9600 and go on as if nothing happened.
  if (!is_supported_baud(line.baud)) {
    throw TransportError(where + ": line settings refused: " + unsupported_baud_text(line.baud));
  }
  ModbusContext context(
      modbus_new_rtu(line.port.c_str(), line.baud, line.parity, line.data_bits, line.stop_bits));
  if (!context) {
    throw TransportError(where + ": line settings refused (" + std::to_string(line.baud) + " " +
                         line.parity + " " + std::to_string(line.data_bits) + " " +
                         std::to_string(line.stop_bits) + "): " + modbus_strerror(errno));
  }
  return std::make_unique<SerialTransport>(std::move(context), line, where);
}

}  // namespace smd_runtime
