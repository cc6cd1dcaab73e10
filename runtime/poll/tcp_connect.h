#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/stop_source.h"
#include "poll/poll_namespace.h"

namespace smd::poll {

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

// Reads what is waiting on the connected socket `descriptor`, up to
// `limit` bytes, without waiting, and drops it (or appends it to `kept`):
// the bytes read, or -1 with errno when the connection failed or the peer
// closed it (ECONNRESET).
long drain_socket(int descriptor, std::size_t limit, std::vector<std::uint8_t>* kept = nullptr);

}  // namespace smd::poll
