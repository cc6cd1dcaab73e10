#pragma once

#include <optional>
#include <string>

// The one reading of an endpoint given on the command line: "HOST:PORT",
// "[IPV6]:PORT", ":PORT" or a bare "PORT". Each option then applies its own
// rule to what was given (a host required or defaulted, port 0 allowed or
// not) and words its own refusal.
namespace smd::base {

struct HostPort {
  std::string host;        // brackets of an IPv6 address taken off; may be empty
  int port = 0;            // 0..65535
  bool has_colon = false;  // false for a bare "PORT"
};

// Empty when the text is of none of those forms or its port is not a
// number from 0 to 65535.
std::optional<HostPort> split_host_port(const std::string& text);

}  // namespace smd::base
