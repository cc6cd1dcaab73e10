/*
 * Runs Modbus RTU on a serial port through a libmodbus context. Opening takes the process lock,
 * lets libmodbus open and configure the tty, then hands the descriptor to the caller; closing
 * undoes these steps in reverse. The lock and the two exclusive flags carry over from one to the
 * other. The factory turns down unusable line settings before any port is opened.
 */
#include "poll/serial_transport.h"

#include <modbus/modbus.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/errors.h"
#include "config/serial_speed.h"
#include "poll/serial_line_lock.h"

namespace smd::poll {

namespace {

class SerialTransport final : public LinkTransport {
 public:
  SerialTransport(ModbusContext context, const SerialLine& line, std::string where)
      : LinkTransport(std::move(context)),
        port_(line.port),
        rs485_(line.rs485),
        rts_(line.rts),
        where_(std::move(where)) {}

  // The line is locked before libmodbus opens it and sets its speed and
  // framing, so a second user never changes the settings under the first.
  int open(std::chrono::milliseconds, const StopSource*) override {
    if (exclusive_) {
      lock_ = SerialLineLock::take(port_, where_);
      if (!lock_) return -1;
    }
    if (modbus_connect(context()) != 0) {
      // Releasing the lock closes its descriptor, which may overwrite errno, so the reason from
      // modbus_connect() is put aside first.
      const int error = errno;
      lock_.reset();
      errno = error;
      return -1;
    }
    const int opened = modbus_get_socket(context());
    // From here the caller holds the descriptor and gives it back to close(); open() leaves the
    // context without one.
    modbus_set_socket(context(), -1);
    // Other opens of the tty fail with EBUSY while the link has it (root's
    // excepted, which the lock still refuses).
    exclusive_open_ = exclusive_ && ::ioctl(opened, TIOCEXCL) == 0;
    return opened;
  }

  // Read at the next open(); a lock already held stays until close().
  void share_line(bool shared) override { exclusive_ = !shared; }

  // A refused mode does not fail the call: it becomes a warning, and an empty string means nothing
  // was refused.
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
    // TIOCEXCL marks the tty, not this descriptor, so it is taken off while the descriptor is
    // still open, and only if open() managed to set it.
    if (exclusive_open_) ::ioctl(descriptor, TIOCNXCL);
    exclusive_open_ = false;
    // modbus_close() works on the context's own descriptor, so it is put back first.
    modbus_set_socket(context(), descriptor);
    modbus_close(context());
    modbus_set_socket(context(), -1);
    // Released last, so a process that waits for the lock cannot set up the line while its old
    // settings are being restored.
    lock_.reset();
  }

  const char* open_hint() const override { return " (check the adapter and the \"port\" path)"; }
  bool serial_line() const override { return true; }
  Resync resync() const override { return Resync::quiet_line; }
  std::chrono::milliseconds quiet_allowance(std::chrono::milliseconds timeout) const override {
    // At most half the timeout: with 100 ms, no more than 50 ms.
    return std::min(kQuietLine, timeout / 2);
  }
  bool crc_error_means_out_of_step() const override { return true; }
  bool drain(int) override {
    modbus_flush(context());
    return true;
  }

 private:
  std::string port_;
  bool rs485_;
  RtsMode rts_;
  std::string where_;
  bool exclusive_ = true;
  bool exclusive_open_ = false;
  std::optional<SerialLineLock> lock_;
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

}  // namespace smd::poll
