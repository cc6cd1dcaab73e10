#pragma once

#include <chrono>
#include <string>

#include "base/stop_source.h"

namespace smd_runtime {

// A connected TCP socket to host:port (non-blocking, close-on-exec, no
// Nagle delay) within `timeout`, at whatever number the system gives it:
// its descriptor, or -1 with errno (ECANCELED when `stop` was requested).
// libmodbus connects with a select() on the new socket, which may be
// numbered above FD_SETSIZE; the connection is made here with poll().
// Resolving the name here also tells a name that does not resolve from a
// refused connection (libmodbus reports both as ECONNREFUSED): that is a
// TransportError naming `where` and the "host" setting.
int connect_tcp_socket(const std::string& host, int port, const std::string& where,
                       std::chrono::milliseconds timeout, const StopSource* stop);

}  // namespace smd_runtime
