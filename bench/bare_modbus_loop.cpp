#include "bench/bare_modbus_loop.h"

#include <cerrno>
#include <stdexcept>

#include "qv520/qv520_registers.h"

namespace bench {

namespace {

// The line speed libmodbus is told; a pseudo-terminal does not pace bytes.
constexpr int kBaud = 9600;

}  // namespace

BareModbusLoop::BareModbusLoop(const std::string& port, int slave, int timeout_ms)
    : context_(modbus_new_rtu(port.c_str(), kBaud, 'N', 8, 1)) {
  if (!context_) throw std::runtime_error("bare loop on " + port + ": " + modbus_strerror(errno));
  const auto seconds = static_cast<std::uint32_t>(timeout_ms / 1000);
  const auto micros = static_cast<std::uint32_t>((timeout_ms % 1000) * 1000);
  if (modbus_set_slave(context_.get(), slave) == -1 ||
      modbus_set_response_timeout(context_.get(), seconds, micros) == -1 ||
      modbus_connect(context_.get()) == -1) {
    throw std::runtime_error("bare loop on " + port + ": " + modbus_strerror(errno));
  }
}

bool BareModbusLoop::round() {
  modbus_t* context = context_.get();
  const bool done = modbus_read_registers(context, qv520::kStatusStart, qv520::kStatusCount,
                                          registers_) == qv520::kStatusCount &&
                    modbus_read_registers(context, qv520::kTableStart, qv520::kTableCount,
                                          registers_) == qv520::kTableCount &&
                    modbus_read_registers(context, qv520::kValuesStart, qv520::kValuesCount,
                                          registers_) == qv520::kValuesCount;
  // What is left of a broken answer must not be read as the next one.
  if (!done) modbus_flush(context);
  return done;
}

}  // namespace bench
