/*
 * Opens the simulator's listening socket through libmodbus and sends bytes on connected sockets.
 * The constructor checks the port and then the host before it creates a context, so a bad setting
 * fails before any socket exists. The context that listened is kept, because accept() takes
 * connections through it.
 */
#include "sim/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errors.h"

namespace smd::sim {

namespace {

constexpr int kTcpBacklog = 4;

// The dotted form of an IPv4 address of this machine that the user named.
std::string listen_address(const std::string& host) {
  const std::string address = host == "localhost" ? "127.0.0.1" : host;
  // inet_pton takes only the full dotted form, so host names and short forms such as 127.1 end
  // here as a ConfigError.
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    throw ConfigError("simulator host \"" + host +
                      "\": expected an IPv4 address of this machine such as 127.0.0.1");
  }
  // libmodbus listens on every interface for an address starting with '0'.
  if ((ntohl(parsed.s_addr) >> 24) == 0 || parsed.s_addr == INADDR_BROADCAST) {
    throw ConfigError("simulator host \"" + host +
                      "\": would listen on every interface; name 127.0.0.1 or another "
                      "address of this machine");
  }
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &parsed, text, sizeof text);
  return text;
}

}  // namespace

TcpListener::TcpListener(const std::string& host, int port) {
  if (port < 0 || port > 65535) {
    throw ConfigError("simulator port " + std::to_string(port) + ": expected 0..65535");
  }
  const std::string address = listen_address(host);
  ctx_.reset(modbus_new_tcp(address.c_str(), port));
  if (!ctx_) {
    throw TransportError(
        os_error("cannot create a Modbus TCP context for " + address + ":" + std::to_string(port)));
  }
  listener_.reset(modbus_tcp_listen(ctx_.get(), kTcpBacklog));
  if (listener_.get() < 0) {
    throw TransportError(
        os_error("simulator cannot listen on " + address + ":" + std::to_string(port)));
  }
  // With port 0 the kernel chooses the port at bind time, so the real number is read back from the
  // socket; for a fixed port this gives the same number.
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    throw TransportError(os_error("simulator cannot read its own port on " + address));
  }
  port_ = ntohs(bound.sin_port);
}

UniqueFd TcpListener::accept() {
  int listen_fd = listener_.get();
  return UniqueFd(modbus_tcp_accept(ctx_.get(), &listen_fd));
}

bool send_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // send() may take only part of the bytes: with 12 to send and 5 taken, the next turn starts at
    // offset 5 with 7 left. A size of 0 returns true without a call.
    const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace smd::sim
