#pragma once

#include <memory>
#include <string>

#include "poll/link_transport.h"
#include "poll/poll_namespace.h"

namespace smd::poll {

// Modbus TCP (MBAP framing) to host:port.
std::unique_ptr<LinkTransport> tcp_transport(const std::string& host, int port,
                                             const std::string& where);

}  // namespace smd::poll
