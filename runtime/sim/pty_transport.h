#pragma once

#include <memory>
#include <string>

#include "sim/sim_namespace.h"
#include "sim/sim_transport.h"

namespace smd::sim {

// A Modbus RTU line on a new pseudo-terminal. If `link_path` is not empty a
// symbolic link to the pty's device is made there and removed when the
// transport goes. A path that exists is refused (TransportError naming it),
// so a second simulator never takes over another one's line; only a link
// whose target is gone, left by a simulator that was killed, is replaced.
std::unique_ptr<SimTransport> open_pty_transport(const std::string& link_path);

}  // namespace smd::sim
