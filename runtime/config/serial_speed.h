#pragma once

#include <string>

#include "config/config_namespace.h"

// The serial line speeds a port can be opened at. libmodbus's RTU backend
// maps a speed to its termios constant from a table of its own and opens
// the port at 9600 for any speed not in it, saying so only in its frame
// trace: a device set to another speed would then never be understood.
namespace smd::config {

// True for a speed libmodbus opens a serial port at.
bool is_supported_baud(long long baud);

// "110, 300, ..., 4000000": the speeds is_supported_baud() takes, for
// messages.
std::string supported_bauds_text();

// "N is not a line speed libmodbus can set ...; expected one of ...".
std::string unsupported_baud_text(long long baud);

// ConfigError "SETTING: N is not a line speed libmodbus can set; expected
// one of ..." unless `baud` is supported; `setting` names the key or option
// that gave it ("devices[0].transport.baud", "--baud").
void check_supported_baud(long long baud, const std::string& setting);

}  // namespace smd::config
