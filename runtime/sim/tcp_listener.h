#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/handles.h"
#include "sim/sim_namespace.h"

namespace smd::sim {

// A listening TCP socket on host:port for a simulator; port 0 picks a free
// port. The host must be an IPv4 address of this machine ("localhost" is
// taken as 127.0.0.1); the any-address is refused so the simulator is never
// exposed by accident. ConfigError for a host or port that cannot be meant,
// TransportError if the address cannot be listened on.
class TcpListener {
 public:
  TcpListener(const std::string& host, int port);

  int fd() const { return listener_.get(); }
  int port() const { return port_; }
  // The next connection, or an empty descriptor when the accept failed.
  UniqueFd accept();

 private:
  ModbusPtr ctx_;  // listens and accepts
  UniqueFd listener_;
  int port_ = 0;
};

// Sends all of `bytes` on a connected socket; false once the peer is gone
// (never SIGPIPE).
bool send_all(int fd, const std::uint8_t* bytes, std::size_t size);

}  // namespace smd::sim
