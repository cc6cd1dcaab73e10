#pragma once

#include <memory>

#include "config/config.h"
#include "poll/link_transport.h"
#include "poll/poll_namespace.h"

namespace smd::poll {

// A serial line with Modbus RTU framing; TransportError naming the port when
// libmodbus refuses the line settings.
std::unique_ptr<LinkTransport> serial_transport(const SerialLine& line, const std::string& where);

}  // namespace smd::poll
