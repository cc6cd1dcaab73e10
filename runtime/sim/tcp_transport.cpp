#include "sim/tcp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errors.h"

namespace smd_runtime {

namespace {

constexpr int kTcpBacklog = 4;
constexpr std::size_t kMaxTcpClients = 16;

// The dotted form of an IPv4 address of this machine that the user named.
std::string listen_address(const std::string& host) {
  const std::string address = host == "localhost" ? "127.0.0.1" : host;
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

class TcpTransport final : public SimTransport {
 public:
  TcpTransport(const std::string& host, int port) {
    if (port < 0 || port > 65535) {
      throw ConfigError("simulator port " + std::to_string(port) + ": expected 0..65535");
    }
    const std::string address = listen_address(host);
    ctx_.reset(modbus_new_tcp(address.c_str(), port));
    if (!ctx_) {
      throw TransportError(os_error("cannot create a Modbus TCP context for " + address + ":" +
                                    std::to_string(port)));
    }
    listener_.reset(modbus_tcp_listen(ctx_.get(), kTcpBacklog));
    if (listener_.get() < 0) {
      throw TransportError(
          os_error("simulator cannot listen on " + address + ":" + std::to_string(port)));
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      throw TransportError(os_error("simulator cannot read its own port on " + address));
    }
    port_ = ntohs(bound.sin_port);
  }

  Framing framing() const override { return Framing::tcp; }

  void watch(std::vector<pollfd>& fds) const override {
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const Client& client : clients_) fds.push_back({client.fd.get(), POLLIN, 0});
  }

  void serve(const pollfd* ready, SlaveSet& slaves, const WakeUp& wake) override {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const bool keep = ready[1 + i].revents == 0 || serve_client(clients_[i], slaves, wake);
      if (keep) clients_[kept++] = std::move(clients_[i]);
    }
    clients_.resize(kept);
    if (ready[0].revents & POLLIN) {
      int listen_fd = listener_.get();
      UniqueFd client(modbus_tcp_accept(ctx_.get(), &listen_fd));
      if (client.get() >= 0 && clients_.size() < kMaxTcpClients) {
        clients_.push_back(Client{std::move(client), false});
      }
    }
  }

  void reopen() override { clients_.clear(); }

  int port() const override { return port_; }

 private:
  struct Client {
    UniqueFd fd;
    bool silent = false;  // half-open: its requests are read and never answered
  };

  // Receives and answers one request; false if the connection should go.
  bool serve_client(Client& client, SlaveSet& slaves, const WakeUp& wake) {
    modbus_set_socket(ctx_.get(), client.fd.get());
    std::uint8_t request[MODBUS_MAX_ADU_LENGTH];
    const int length = modbus_receive(ctx_.get(), request);
    if (length <= 0) return false;
    if (client.silent) return true;
    const Answer answer = slaves.respond(request, length);
    if (answer.delivery == Answer::Delivery::silence) {
      client.silent = true;
      return true;
    }
    bool alive = true;
    const int fd = client.fd.get();
    deliver(answer, wake, [fd, &alive](const std::uint8_t* bytes, std::size_t size) {
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return alive = false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    });
    return alive;
  }

  ModbusPtr ctx_;  // listens, accepts and receives requests
  UniqueFd listener_;
  std::vector<Client> clients_;
  int port_ = 0;
};

}  // namespace

std::unique_ptr<SimTransport> open_tcp_transport(const std::string& host, int port) {
  return std::make_unique<TcpTransport>(host, port);
}

}  // namespace smd_runtime
