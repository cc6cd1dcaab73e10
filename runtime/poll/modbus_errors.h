#pragma once

#include <string>

#include "poll/poll_namespace.h"
#include "poll/round_stats.h"

// What an errno value left by a libmodbus call means to the link and to
// the round that made the request.
namespace smd::poll {

// libmodbus's text for an errno value, Modbus exception codes included
// ("Modbus exception code 0" for codes libmodbus has no name for).
std::string modbus_error_text(int error);

// True for the errors worth asking again: no answer, or a garbled or stale one.
bool is_retryable_modbus_error(int error);

// A reply that is not the answer to this request: another transaction's,
// another slave's, or one of the wrong function or length. The line is out
// of step with the requests.
bool is_stale_reply(int error);

// An exception response: the slave answered, though not with the data.
bool is_exception_answer(int error);

// Errors of the line itself (not of a Modbus exchange): the port went away
// or the peer closed the connection.
bool is_line_failure(int error);

// A gateway's exception for a unit id it reaches no device at ("Gateway
// path unavailable", "Target device failed to respond").
bool is_gateway_without_device(int error);

// What to check after a failed read when the error itself names no
// setting, "" if nothing in particular: a gateway's exception for a unit id
// it reaches no device at (check `slave_setting`), or no answer at all on an
// RTU line (the wiring, the line settings, `slave_setting`). `rtu`: the
// requests go out as RTU frames (a serial line, or RTU over TCP).
std::string modbus_error_hint(int error, bool rtu, const std::string& slave_setting);

// modbus_error_text() followed by the hint in parentheses, if there is one.
std::string modbus_error_with_hint(int error, bool rtu, const std::string& slave_setting);

// The failure cause a read error stands for.
FailureCause failure_cause_of(int error);

}  // namespace smd::poll
