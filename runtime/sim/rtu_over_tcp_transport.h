#pragma once

#include <memory>
#include <string>

#include "sim/sim_namespace.h"
#include "sim/sim_transport.h"

namespace smd::sim {

// Modbus RTU frames over TCP connections on host:port, as a serial device
// server passes them on from its line; port 0 picks a free port. The host
// rules are those of the TCP transport. A request for a slave nobody serves
// gets no answer, as on a serial line.
std::unique_ptr<SimTransport> open_rtu_over_tcp_transport(const std::string& host, int port);

}  // namespace smd::sim
