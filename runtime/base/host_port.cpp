/*
 * Splits the text at the colon before the port, then checks the port alone; the host is passed on
 * unchecked.
 */
#include "base/host_port.h"

namespace smd::base {

std::optional<HostPort> split_host_port(const std::string& text) {
  HostPort endpoint;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:502" close is 4, so the host is "::1" and the port text "502".
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    endpoint.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    endpoint.has_colon = true;
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    endpoint.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    endpoint.has_colon = true;
  } else {
    port = text;
  }
  // At most five digits keeps std::stoi from overflowing; 99999 still converts and is refused by
  // the range check.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) > 65535) return std::nullopt;
  endpoint.port = std::stoi(port);
  return endpoint;
}

}  // namespace smd::base
