/*
 * Sorts the errno values that libmodbus calls leave behind and turns them into message text, a
 * hint and a failure cause. The tests keep no state and some overlap: a bad-data error is both
 * stale and retryable. The link's retry loop uses them to choose between asking again,
 * resynchronising and closing, while the text functions serve the messages.
 */
#include "poll/modbus_errors.h"

#include <modbus/modbus.h>

#include <cerrno>

namespace smd::poll {

namespace {

// An exception code is one byte: libmodbus reports code N as
// MODBUS_ENOBASE + N and names only the codes the protocol defines.
constexpr int kModbusErrnoEnd = MODBUS_ENOBASE + 256;

bool is_modbus_errno(int error) { return error >= MODBUS_ENOBASE && error < kModbusErrnoEnd; }

}  // namespace

std::string modbus_error_text(int error) {
  const std::string text = modbus_strerror(error);
  // Both tests are needed: a system errno without a name keeps its own text, and a named Modbus
  // error keeps libmodbus's. MODBUS_ENOBASE + 64 becomes "Modbus exception code 64".
  if (is_modbus_errno(error) && text.rfind("Unknown error", 0) == 0) {
    return "Modbus exception code " + std::to_string(error - MODBUS_ENOBASE);
  }
  return text;
}

bool is_stale_reply(int error) { return error == EMBBADDATA || error == EMBBADSLAVE; }

bool is_exception_answer(int error) {
  // The range relies on libmodbus numbering the protocol's exceptions consecutively; the last two
  // lie outside it.
  return (error >= EMBXILFUN && error <= EMBXGTAR) || error == EMBBADEXC || error == EMBUNKEXC;
}

// Zero would pass this test too, so ask only after a call has failed.
bool is_line_failure(int error) { return error != ETIMEDOUT && !is_modbus_errno(error); }

bool is_retryable_modbus_error(int error) {
  return error == ETIMEDOUT || error == EMBBADCRC || is_stale_reply(error);
}

bool is_gateway_without_device(int error) { return error == EMBXGTAR || error == EMBXGPATH; }

std::string modbus_error_hint(int error, bool rtu, const std::string& slave_setting) {
  if (is_gateway_without_device(error)) {
    return "check " + slave_setting + ": the gateway reaches no device with this unit id";
  }
  // A timeout without RTU framing gets no hint.
  if (error == ETIMEDOUT && rtu) {
    return "no answer on the line: check the wiring (A and B not swapped, the ground), the baud "
           "rate, parity and stop bits of the line, and " +
           slave_setting;
  }
  return "";
}

std::string modbus_error_with_hint(int error, bool rtu, const std::string& slave_setting) {
  const std::string hint = modbus_error_hint(error, rtu, slave_setting);
  return modbus_error_text(error) + (hint.empty() ? "" : " (" + hint + ")");
}

FailureCause failure_cause_of(int error) {
  if (error == ETIMEDOUT) return FailureCause::timeout;
  if (error == EMBBADCRC) return FailureCause::crc;
  if (is_exception_answer(error)) {
    return FailureCause::exception;
  }
  if (error == EMBBADDATA || error == EMBMDATA || error == EMBBADSLAVE) {
    return FailureCause::short_answer;
  }
  return FailureCause::line;
}

}  // namespace smd::poll
