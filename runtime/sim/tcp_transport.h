#pragma once

#include <memory>
#include <string>

#include "sim/sim_namespace.h"
#include "sim/sim_transport.h"

namespace smd::sim {

// Modbus TCP on host:port; port 0 picks a free port. The host must be an
// IPv4 address of this machine ("localhost" is taken as 127.0.0.1); the
// any-address is refused so the simulator is never exposed by accident.
// ConfigError for a host or port that cannot be meant, TransportError if
// the address cannot be listened on.
std::unique_ptr<SimTransport> open_tcp_transport(const std::string& host, int port);

}  // namespace smd::sim
