#pragma once

#include <memory>
#include <string>

#include "poll/link_transport.h"
#include "poll/poll_namespace.h"

namespace smd::poll {

// Modbus RTU frames (slave id, PDU, CRC; no MBAP header) over a TCP
// connection to host:port: a serial device server or an RTU gateway that
// passes the bytes on to its serial line.
std::unique_ptr<LinkTransport> rtu_over_tcp_transport(const std::string& host, int port,
                                                      const std::string& where);

}  // namespace smd::poll
