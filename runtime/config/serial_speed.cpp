#include "config/serial_speed.h"

#include <algorithm>
#include <array>

#include "base/errors.h"

namespace smd::config {

namespace {

// The speeds of libmodbus 3.1's RTU backend (modbus_new_rtu(3)), as it maps
// them to Linux's termios constants B110 .. B4000000. It has no entry for
// B2000000, so 2000000 is opened at 9600 like any unknown speed.
constexpr std::array<int, 23> kSupportedBauds = {
    110,     300,     600,     1200,    2400,    4800,    9600,   19200,
    38400,   57600,   115200,  230400,  460800,  500000,  576000, 921600,
    1000000, 1152000, 1500000, 2500000, 3000000, 3500000, 4000000};

}  // namespace

bool is_supported_baud(long long baud) {
  return std::find(kSupportedBauds.begin(), kSupportedBauds.end(), baud) != kSupportedBauds.end();
}

std::string supported_bauds_text() {
  std::string text;
  for (int baud : kSupportedBauds) {
    if (!text.empty()) text += ", ";
    text += std::to_string(baud);
  }
  return text;
}

std::string unsupported_baud_text(long long baud) {
  return std::to_string(baud) +
         " is not a line speed libmodbus can set (it would open the port at 9600); expected one "
         "of " +
         supported_bauds_text();
}

void check_supported_baud(long long baud, const std::string& setting) {
  if (!is_supported_baud(baud)) throw ConfigError(setting + ": " + unsupported_baud_text(baud));
}

}  // namespace smd::config
