#include "poll/modbus_link.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <thread>

#include "base/errors.h"

namespace smd_runtime {

void ModbusContextDeleter::operator()(modbus_t* context) const {
  modbus_close(context);
  modbus_free(context);
}

std::string modbus_error_text(int error) { return modbus_strerror(error); }

bool is_retryable_modbus_error(int error) { return error == ETIMEDOUT || error == EMBBADCRC; }

namespace {

// Errors of the line itself (not of a Modbus exchange): the port went away
// or the peer closed the connection.
bool is_line_failure(int error) {
  return error != ETIMEDOUT && (error < MODBUS_ENOBASE || error > EMBBADSLAVE);
}

}  // namespace

FailureCause failure_cause_of(int error) {
  if (error == ETIMEDOUT) return FailureCause::timeout;
  if (error == EMBBADCRC) return FailureCause::crc;
  if ((error >= EMBXILFUN && error <= EMBXGTAR) || error == EMBBADEXC || error == EMBUNKEXC) {
    return FailureCause::exception;
  }
  if (error == EMBBADDATA || error == EMBMDATA || error == EMBBADSLAVE) {
    return FailureCause::short_answer;
  }
  return FailureCause::line;
}

ModbusLink::ModbusLink(ModbusContext context, std::string where, bool serial, bool rs485,
                       RtsMode rts, int pause_after_connect_ms)
    : context_(std::move(context)),
      where_(std::move(where)),
      serial_(serial),
      rs485_(rs485),
      rts_(rts),
      pause_after_connect_ms_(pause_after_connect_ms) {}

std::unique_ptr<ModbusLink> ModbusLink::rtu(const SerialLine& line, int pause_after_connect_ms) {
  const std::string where = "serial port " + line.port;
  ModbusContext context(modbus_new_rtu(line.port.c_str(), line.baud, line.parity, line.data_bits,
                                       line.stop_bits));
  if (!context) {
    throw TransportError(where + ": line settings refused (" + std::to_string(line.baud) + " " +
                         line.parity + " " + std::to_string(line.data_bits) + " " +
                         std::to_string(line.stop_bits) + "): " + modbus_strerror(errno));
  }
  return std::unique_ptr<ModbusLink>(new ModbusLink(std::move(context), where, true, line.rs485,
                                                    line.rts, pause_after_connect_ms));
}

std::unique_ptr<ModbusLink> ModbusLink::tcp(const std::string& host, int port,
                                            int pause_after_connect_ms) {
  const std::string where = "TCP " + host + ":" + std::to_string(port);
  ModbusContext context(modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str()));
  if (!context) throw TransportError(where + ": " + modbus_strerror(errno));
  return std::unique_ptr<ModbusLink>(new ModbusLink(std::move(context), where, false, false,
                                                    RtsMode::none, pause_after_connect_ms));
}

void ModbusLink::connect() {
  if (connected_) return;
  if (modbus_connect(context_.get()) == -1) {
    const int error = errno;
    modbus_close(context_.get());
    throw TransportError(where_ + ": cannot open: " + modbus_strerror(error) +
                         (serial_ ? " (check the adapter and the \"port\" path)"
                                  : " (check that the device listens there)"));
  }
  connected_ = true;
  opens_.fetch_add(1, std::memory_order_relaxed);
  warnings_.clear();
  if (serial_ && rs485_ && modbus_rtu_set_serial_mode(context_.get(), MODBUS_RTU_RS485) == -1) {
    warnings_ += where_ +
                 ": RS-485 mode not supported by the port: " + std::string(modbus_strerror(errno)) +
                 "; going on in the port's own mode";
  }
  if (serial_ && rts_ != RtsMode::none) {
    const int mode = rts_ == RtsMode::up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN;
    if (modbus_rtu_set_rts(context_.get(), mode) == -1) {
      if (!warnings_.empty()) warnings_ += "; ";
      warnings_ += where_ + ": RTS control not supported: " + std::string(modbus_strerror(errno)) +
                   "; going on without it";
    }
  }
  if (pause_after_connect_ms_ > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_after_connect_ms_));
  }
  last_request_end_ = std::chrono::steady_clock::now();
}

std::uint64_t ModbusLink::reopenings() const {
  const std::uint64_t opens = opens_.load(std::memory_order_relaxed);
  return opens > 0 ? opens - 1 : 0;
}

void ModbusLink::set_frame_trace(bool on) { modbus_set_debug(context_.get(), on ? TRUE : FALSE); }

void ModbusLink::close() {
  if (!connected_) return;
  modbus_close(context_.get());
  connected_ = false;
}

void ModbusLink::keep_pause(int pause_ms) {
  if (pause_ms <= 0) return;
  const auto ready = last_request_end_ + std::chrono::milliseconds(pause_ms);
  if (std::chrono::steady_clock::now() < ready) std::this_thread::sleep_until(ready);
}

ReadResult ModbusLink::read_holding_registers(const RequestPolicy& policy, int start, int count,
                                              std::uint16_t* registers) {
  ReadResult result;
  if (!connected_) {
    result.error = ENOTCONN;
    return result;
  }
  modbus_t* context = context_.get();
  modbus_set_slave(context, policy.slave);
  const auto seconds = static_cast<std::uint32_t>(policy.timeout_ms / 1000);
  const auto micros = static_cast<std::uint32_t>((policy.timeout_ms % 1000) * 1000);
  modbus_set_response_timeout(context, seconds, micros);
  // A frame that stops half-way is given up after the same time.
  modbus_set_byte_timeout(context, seconds, micros);

  for (int attempt = 0; attempt <= policy.retries; ++attempt) {
    keep_pause(policy.pause_between_requests_ms);
    ++result.attempts;
    const int rc = modbus_read_registers(context, start, count, registers);
    const int error = rc == -1 ? errno : 0;
    last_request_end_ = std::chrono::steady_clock::now();
    if (rc >= 0) {
      result.count = rc;
      result.error = 0;
      return result;
    }
    result.error = error;
    if (error == ETIMEDOUT) ++result.timeouts;
    modbus_flush(context);
    if (is_line_failure(error)) {
      close();
      break;
    }
    if (!is_retryable_modbus_error(error)) break;
  }
  return result;
}

}  // namespace smd_runtime
